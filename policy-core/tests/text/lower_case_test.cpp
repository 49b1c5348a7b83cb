#include "text/lower_case.h"

#include <string>

#include <gtest/gtest.h>

namespace tarn::policy::unicode {
namespace {

TEST(LowerCase, FullMappingInTheRootLocale) {
  struct Case {
    const char* input;
    const char* lower;
  };
  const Case cases[] = {
      {"", ""},
      {"/Users/U/Project/README.md", "/users/u/project/readme.md"},
      {"already/lower", "already/lower"},
      {"\u00C9T\u00C9", "\u00E9t\u00E9"},   // ÉTÉ
      {"\u0130stanbul", "i\u0307stanbul"},  // İ maps to two code points in the root locale
      {"I", "i"},                           // no Turkish dotless i
      {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},  // ΟΔΟΣ: final sigma
      {"\u03A3\u0391", "\u03C3\u03B1"},                          // ΣΑ: not final
      {"\u039F\u03A3/X", "\u03BF\u03C2/x"},                      // "/" ends the word
      {"\u212A", "k"},                                           // KELVIN SIGN
      {"\u1E9E", "\u00DF"},                                      // capital sharp s
      {"\u023A", "\u2C65"},                                      // grows from two bytes to three
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_lowercase(c.input), c.lower) << c.input;
    LowerCased lower(c.input);
    EXPECT_EQ(lower.view(), c.lower) << c.input;
  }
}

TEST(LowerCase, IllFormedBytesSurvive) {
  const std::string text =
      "A\xFF"
      "B\xC3";
  EXPECT_EQ(to_lowercase(text),
            "a\xFF"
            "b\xC3");
  EXPECT_EQ(LowerCased(text).view(),
            "a\xFF"
            "b\xC3");
}

// Texts past the inline buffer, and texts that grow past it while being mapped.
TEST(LowerCase, LongTextsMatchTheAllocatingForm) {
  for (std::size_t n : {100u, 511u, 512u, 513u, 5000u}) {
    std::string ascii(n, 'Q');
    std::string grown;
    for (std::size_t i = 0; i < n / 2; ++i) grown += "\u023A";  // 2 bytes, 3 when lower-cased
    for (const std::string& text : {ascii, grown}) {
      EXPECT_EQ(LowerCased(text).view(), to_lowercase(text)) << n;
    }
  }
  EXPECT_EQ(to_lowercase(std::string(600, 'Q')), std::string(600, 'q'));
}

TEST(LowerCase, LowerAsciiIsViewedInPlace) {
  const std::string text = "/usr/bin/env";
  LowerCased lower(text);
  EXPECT_EQ(lower.view().data(), text.data());
}

}  // namespace
}  // namespace tarn::policy::unicode
