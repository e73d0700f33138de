#include "telwire/widgets/Application.h"

#include <QApplication>
#include <new>

#include "telwire/AsciiText.h"
#include "telwire/Exception.h"
#include "telwire/widgets/Form.h"
#include "telwire/widgets/Interaction.h"
#include "telwire/widgets/Screen.h"

namespace telwire {

namespace {

// The message of whatever left a handler.
std::string MessageOf(std::exception_ptr exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const Exception& e) {
    return e.Message();
  } catch (const std::bad_alloc&) {
    return "Out of memory";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown exception";
  }
}

}  // namespace

std::string ApplicationTitle(const std::string& programFile) {
  std::string name = programFile.substr(programFile.find_last_of('/') + 1);
  name = name.substr(0, name.find('.'));
  for (std::size_t i = 1; i < name.size(); ++i) name[i] = LowerCase(name[i]);
  return name;
}

std::string WithFullStop(const std::string& message) {
  if (!message.empty() && static_cast<unsigned char>(message.back()) > '.') return message + ".";
  return message;
}

TApplication& Application() {
  static TApplication application;
  return application;
}

TApplication::TApplication() : TComponent(nullptr) {}

TApplication::~TApplication() { Shutdown(); }

void TApplication::Initialize(int& argc, char** argv) {
  if (qt_) return;
  qt_ = std::make_unique<QApplication>(argc, argv);
  title_ = ApplicationTitle(argc > 0 ? argv[0] : "");
}

void TApplication::Run() {
  if (mainForm_) {
    mainForm_->Show();
    QApplication::exec();
  }
  Shutdown();
}

void TApplication::Terminate() { QApplication::quit(); }

void TApplication::Shutdown() {
  DestroyComponents();
  mainForm_ = nullptr;
  qt_.reset();
}

void TApplication::Dispatch(const std::function<void()>& handler) noexcept {
  // Events the handler itself raises, or that arrive in a dialog it shows, start afresh.
  const bool hold = holdExceptions_;
  holdExceptions_ = false;
  std::exception_ptr thrown;
  try {
    handler();
  } catch (...) {
    thrown = std::current_exception();
  }
  holdExceptions_ = hold;
  if (!thrown) return;
  if (hold) {
    // Raised by a change the program made within another handler: it goes on to that one.
    if (!pending_) pending_ = thrown;
    return;
  }
  ShowException(thrown);
}

void TApplication::RaiseEvent(const std::function<void()>& change) {
  const bool hold = holdExceptions_;
  holdExceptions_ = true;
  change();
  holdExceptions_ = hold;
  if (!pending_) return;
  std::exception_ptr exception = pending_;
  pending_ = nullptr;
  std::rethrow_exception(exception);
}

void TApplication::ShowException(std::exception_ptr exception) {
  const std::string text = WithFullStop(MessageOf(exception));
  try {
    Interaction().ErrorBox(title_, text);
  } catch (...) {
    // A box that cannot be shown leaves nothing more to do; the loop goes on.
  }
}

}  // namespace telwire
