// The program: the socket layer has started the network before main; the window is created,
// runs and is destroyed inside Run; the network stops after main returns.
#include "Unit1.h"
#include "telwire/widgets/Application.h"

int main(int argc, char* argv[]) {
  telwire::Application().Initialize(argc, argv);
  telwire::Application().CreateForm(telwire::Form1);
  telwire::Application().Run();
  return 0;
}
