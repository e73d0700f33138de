// Saves a PNG of each tab of the window, drawn headless: screenshots DIRECTORY
#include <QApplication>
#include <QPixmap>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Unit1.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  // The zero keeps a platform already set in the environment; Qt reads this variable when the
  // application starts, hence before Initialize.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  const std::string directory = argv[1];
  telwire::Application().Initialize(argc, argv);
  {
    // The inner scope destroys the form before Shutdown runs.
    telwire::TForm1 form(nullptr);
    form.Show();
    for (int i = 0; i < form.PageControl1->PageCount(); ++i) {
      telwire::TTabSheet* page = form.PageControl1->Page(i);
      form.PageControl1->SetActivePage(page);
      // Lets Qt handle the pending events of the page change before the grab.
      QApplication::processEvents();
      const std::string file = directory + "/tab-" + page->Caption() + ".png";
      if (!form.Widget()->grab().save(QString::fromStdString(file))) return 1;
      std::printf("%s\n", file.c_str());
    }
  }
  telwire::Application().Shutdown();
  return 0;
}
