#pragma once

#include <chrono>

namespace tarn {

// A point in time as the records carry it: seconds (with fractions) since
// 2001-01-01 00:00:00 UTC, held as a double so that it survives a JSON round trip exactly.
struct Date {
  // Unix time of the reference date.
  static constexpr double kReferenceUnixTime = 978307200.0;

  double timeIntervalSinceReferenceDate = 0;

  static Date now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return Date{std::chrono::duration<double>(since).count() - kReferenceUnixTime};
  }
  double timeIntervalSince1970() const {
    return timeIntervalSinceReferenceDate + kReferenceUnixTime;
  }

  bool operator==(const Date&) const = default;
};

}  // namespace tarn
