// The host and path of the HTTP tab's address, read from a real edit box (one offscreen window
// for the whole run). The host holds no "/", the path starts with one; "http://" + host + path
// gives them back.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Unit1.h"
#include "telwire/widgets/Application.h"

namespace {

telwire::TForm1* form = nullptr;

void Check(const std::string& url) {
  form->edURL->SetText(url);
  const std::string host = form->ExtractURLHost();
  const std::string path = form->ExtractURLPath();
  if (host.find('/') != std::string::npos || path.empty() || path[0] != '/') std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  telwire::Application().Initialize(*argc, *argv);
  // The window system goes before the exit handlers destroy what it still refers to.
  std::atexit([] { telwire::Application().Shutdown(); });
  telwire::Application().CreateForm(form);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Check(text);
  // Split the input into a host without "/" and a path: what the edit box keeps of them must
  // come back apart.
  const std::size_t slash = text.find('/');
  if (slash == 0 || slash == std::string::npos) return 0;
  form->edURL->SetText("http://" + text);
  const std::string url = form->edURL->Text();
  if (url != "http://" + text) return 0;  // the edit box changed the text
  if (form->ExtractURLHost() != text.substr(0, slash)) std::abort();
  if (form->ExtractURLPath() != text.substr(slash)) std::abort();
  return 0;
}
