/*
 * Makes a top-level window a control. The window hands its events to the form: a resize lays out
 * the aligned children again, and a close asks OnClose whether it may go on. Closing the main form
 * also ends the application.
 */
#include "telwire/widgets/Form.h"

#include <QCloseEvent>
#include <QResizeEvent>

#include "Latin1.h"
#include "telwire/widgets/Application.h"

namespace telwire {

// The top-level window behind a form: it routes the close and resize events to the form.
class FormWindow : public QWidget {
 public:
  // The form is still being constructed here, so its pointer may be stored but not used.
  explicit FormWindow(TForm* form) : form_(form) {}

 protected:
  void closeEvent(QCloseEvent* event) override {
    bool accept = true;
    form_->Closing(accept);
    event->setAccepted(accept);
  }
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    form_->AlignChildren();
  }

 private:
  TForm* form_;
};

TForm::TForm(TComponent* owner) : TControl(owner, new FormWindow(this), false) {
  SetColor(clBtnFace);
}

// Owned components go while this object is still a whole form, before the base destructor deletes
// the window.
TForm::~TForm() { DestroyComponents(); }

std::string TForm::Caption() const { return FromQString(Widget()->windowTitle()); }
void TForm::SetCaption(const std::string& caption) { Widget()->setWindowTitle(ToQString(caption)); }

void TForm::SetPosition(int left, int top) { Widget()->move(left, top); }
void TForm::SetClientSize(int width, int height) { Widget()->resize(width, height); }
int TForm::ClientWidth() const { return Widget()->width(); }
int TForm::ClientHeight() const { return Widget()->height(); }

void TForm::SetColor(TColor color) {
  QPalette palette = Widget()->palette();
  palette.setColor(QPalette::Window, ToQColor(color));
  Widget()->setPalette(palette);
  Widget()->setAutoFillBackground(true);
}

void TForm::Show() { Widget()->show(); }
void TForm::Close() { Widget()->close(); }

void TForm::Closing(bool& accept) {
  // Without a handler the close is accepted. A handler that sets caNone keeps the window open, and
  // then the application is not terminated either.
  TCloseAction action = caHide;
  Application().Dispatch([&] {
    if (OnClose) OnClose(this, action);
  });
  accept = action != caNone;
  if (accept && Application().MainForm() == this) Application().Terminate();
}

}  // namespace telwire
