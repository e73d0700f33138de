// The HTTP tab end to end: from the click on GET to Memo1 filled and painted, for a 1 MiB and
// a 10 MiB page from a local nginx; and what the memo's editor costs for one wrapped line of
// a given size (the page body arrives as one line), which sets the memo's capacity.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QTest>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "RealServer.h"
#include "ScriptedInteraction.h"
#include "Unit1.h"

namespace {

using telwire::test::RealServer;
using telwire::test::ScratchDirectory;

const std::string kAddress = "127.0.0.3";

struct Site {
  ScratchDirectory root;
  std::unique_ptr<RealServer> nginx;
  Site() {
    for (int mib : {1, 10}) {
      std::string page;
      for (int i = 0; page.size() < static_cast<std::size_t>(mib) << 20; ++i)
        page += "line " + std::to_string(i) + " of a page with some text in it, and more\r\n";
      telwire::test::WriteFile(root.path() / (std::to_string(mib) + ".txt"), page);
    }
    nginx = std::make_unique<RealServer>("nginx", kAddress, 80,
                                         std::vector<std::string>{"--root", root.path().string()});
  }
};

void BM_GetToMemo(benchmark::State& state) {
  static Site site;
  telwire::test::ScriptedInteraction dialogs;
  telwire::TForm1 form(nullptr);
  form.Show();
  form.edURL->SetText("http://" + kAddress + "/" + std::to_string(state.range(0)) + ".txt");
  for (auto _ : state) {
    form.Memo1->Lines().SetText("");
    dialogs.shown.clear();
    const auto start = std::chrono::steady_clock::now();
    QTest::mouseClick(form.GET->Widget(), Qt::LeftButton);
    form.Widget()->repaint();  // the memo laid out and drawn: what the user waits for
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
  }
  const bool shown = form.Memo1->Text().size() > (static_cast<std::size_t>(state.range(0)) << 19);
  const bool refused = dialogs.Errors() == std::vector<std::string>{"Text exceeds memo capacity."};
  if (!shown && !refused) state.SkipWithError("neither shown nor refused");
  state.SetLabel(shown ? "shown" : "refused");
}

// One line of the given size in the memo's editor, wrapped at its width, set and drawn.
void BM_WrappedLine(benchmark::State& state) {
  QPlainTextEdit editor;
  editor.setGeometry(0, 0, 401, 197);
  editor.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  editor.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  editor.setLineWrapMode(QPlainTextEdit::WidgetWidth);
  editor.show();
  std::string line;
  for (int i = 0; line.size() < static_cast<std::size_t>(state.range(0)) << 10; ++i)
    line += "line " + std::to_string(i) + " of a page with some text in it, and more";
  const QString text = QString::fromLatin1(line.data(), static_cast<qsizetype>(line.size()));
  for (auto _ : state) {
    editor.clear();
    editor.repaint();
    const auto start = std::chrono::steady_clock::now();
    editor.setPlainText(text);
    editor.repaint();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}

BENCHMARK(BM_GetToMemo)
    ->Arg(1)
    ->Arg(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_WrappedLine)
    ->Arg(256)
    ->Arg(1024)
    ->Arg(2048)
    ->Arg(4096)
    ->Arg(8192)
    ->Arg(10240)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  benchmark::Initialize(&argc, argv);
  telwire::Application().Initialize(argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  telwire::Application().Shutdown();
}
