// Audit-log append throughput: records serialised, buffered and written in batches of ten, from
// one thread and from several at once. items_per_second is records per second (target: over
// 200,000); p50_ns and p99_ns are single records, the tenth of each batch writing it.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "audit/audit_writer.h"
#include "measure.h"

namespace tarn::policy::audit {
namespace {

std::filesystem::path bench_dir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "tarn-audit-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

const std::filesystem::path& dir() {
  static const std::filesystem::path d = bench_dir();
  return d;
}

AuditWriter& writer() {
  static std::unique_ptr<AuditWriter> w = AuditWriter::create(dir(), "/home/bench");
  return *w;
}

void BM_AuditFileRecord(benchmark::State& state) {
  AuditWriter& w = writer();
  const std::string path = "/home/bench/project/src/module/file.cpp";
  tarn::bench::run_latency(state, 1, [&](std::size_t) {
    w.write(AuditEvent::make(FileAccess{path, FileOperation::Read, Decision::Allow}, "AB12CD", 4242,
                             "/usr/bin/clang++"));
    return 0;
  });
  w.flush();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AuditFileRecord);
BENCHMARK(BM_AuditFileRecord)->Threads(4);

}  // namespace
}  // namespace tarn::policy::audit

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(tarn::policy::audit::dir(), ec);
  return 0;
}
