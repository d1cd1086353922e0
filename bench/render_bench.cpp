// Document rendering against outside tools measured in the same run:
// - the 12-page table document (a month's proof of service) beside qpdf reading and
//   rewriting that same file, so the ratio says what our whole render costs against a
//   mature PDF library's parse + write of its output;
// - 1,000 QR codes as SVG beside `qrencode -t SVG` of the same texts. qrencode is a program,
//   so each of its codes costs a process start; the start of /bin/true is measured too and
//   the ratio is also printed with it taken off.
// Prints every figure and the ratios at the end.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "render/pdf.h"
#include "render/qr.h"

extern char** environ;

namespace {

using namespace pelkar;

std::string tableDocument() {
  pdfDoc d{"Müller & Söhne GmbH – Leistungsnachweis März 2026"};
  d.newPage();
  pdfHeader(d, "Leistungsnachweis März 2026", "Kunde: Müller & Söhne GmbH\nStand: 31.03.2026");
  std::vector<pdfCol> cols{{"Datum", 12}, {"Techniker", 16}, {"Tätigkeit", 52}, {"Stunden", 10}};
  std::vector<std::vector<pdfCell>> rows;
  for (int i = 0; i < 470; ++i) {
    rows.push_back({{fmt::format("{:02d}.03.2026", i % 28 + 1)},
                    {i % 2 ? "Jörg Weiß" : "Anna Schäfer"},
                    {fmt::format("Wartung Arbeitsplatz {} – Updates geprüft", i + 1)},
                    {fmt::format("{},5", i % 4), {}, true}});
  }
  d.table(cols, rows, 8.5);
  return d.bytes("Leistungsnachweis März 2026");
}

const std::vector<std::string>& qrTexts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> t;
    for (int i = 0; i < 1000; ++i) {
      t.push_back(
          fmt::format("otpauth://totp/Pelkar:benutzer{}%40kunde{}.example?secret={}&issuer=Pelkar",
                      i, i % 37, std::string(16 + i % 48, char('A' + i % 26))));
    }
    return t;
  }();
  return texts;
}

// Runs a program with its output thrown away; false when it could not run or failed.
bool spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_TableDocument(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    auto pdf = tableDocument();
    bytes = pdf.size();
    benchmark::DoNotOptimize(pdf);
  }
  state.counters["bytes"] = double(bytes);
}

void BM_TableDocumentQpdfRewrite(benchmark::State& state) {
  const std::string in = fmt::format("/tmp/pelkar-render-bench-{}.pdf", getpid());
  const std::string out = in + ".neu.pdf";
  std::ofstream(in, std::ios::binary) << tableDocument();
  for (auto _ : state) {
    if (!spawn({"qpdf", in, out})) {
      state.SkipWithError("qpdf fehlt oder scheitert");
      break;
    }
  }
  std::remove(in.c_str());
  std::remove(out.c_str());
}

void BM_Qr1000(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& t : qrTexts()) benchmark::DoNotOptimize(qrSVG(t, 200));
  }
}

void BM_Qrencode1000(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& t : qrTexts()) {
      if (!spawn({"qrencode", "-t", "SVG", "-l", "M", "-8", "-o", "-", t})) {
        state.SkipWithError("qrencode fehlt oder scheitert");
        return;
      }
    }
  }
}

void BM_ProcessStart1000(benchmark::State& state) {
  for (auto _ : state) {
    for (size_t i = 0; i < qrTexts().size(); ++i) spawn({"true"});
  }
}

BENCHMARK(BM_TableDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TableDocumentQpdfRewrite)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_Qr1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Qrencode1000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ProcessStart1000)->Unit(benchmark::kMillisecond)->Iterations(2);

// Keeps the seconds per iteration of every run for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (!r.error_occurred && r.iterations > 0) {
        seconds[r.run_name.function_name] = r.real_accumulated_time / double(r.iterations);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& s = reporter.seconds;
  auto have = [&](const char* n) { return s.count(n) != 0; };
  std::printf("\n");
  if (have("BM_TableDocument") && have("BM_TableDocumentQpdfRewrite")) {
    std::printf(
        "12-Seiten-Tabelle: %.2f ms, qpdf-Neuschreiben derselben Datei %.2f ms, "
        "Verhältnis %.2f\n",
        s["BM_TableDocument"] * 1e3, s["BM_TableDocumentQpdfRewrite"] * 1e3,
        s["BM_TableDocument"] / s["BM_TableDocumentQpdfRewrite"]);
  }
  if (have("BM_Qr1000") && have("BM_Qrencode1000")) {
    std::printf("1000 QR-Codes: %.2f ms, qrencode %.2f ms, Verhältnis %.4f\n", s["BM_Qr1000"] * 1e3,
                s["BM_Qrencode1000"] * 1e3, s["BM_Qr1000"] / s["BM_Qrencode1000"]);
    if (have("BM_ProcessStart1000")) {
      double encodeOnly = s["BM_Qrencode1000"] - s["BM_ProcessStart1000"];
      if (encodeOnly > 0) {
        std::printf("  ohne Prozessstart (%.2f ms): qrencode %.2f ms, Verhältnis %.4f\n",
                    s["BM_ProcessStart1000"] * 1e3, encodeOnly * 1e3, s["BM_Qr1000"] / encodeOnly);
      }
    }
  }
  benchmark::Shutdown();
  return 0;
}
