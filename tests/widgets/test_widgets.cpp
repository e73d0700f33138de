// The component layer on its own: the error box and its rules, the dispatcher, the check box's
// re-entrant clicks, the memo's line ends and capacity, the string list, the password
// character, the timer, the cursor and the file dialogs.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <new>
#include <optional>
#include <stdexcept>

#include "ScriptedInteraction.h"
#include "telwire/Exception.h"
#include "telwire/widgets/Application.h"
#include "telwire/widgets/Bevel.h"
#include "telwire/widgets/Button.h"
#include "telwire/widgets/CheckBox.h"
#include "telwire/widgets/Edit.h"
#include "telwire/widgets/FileDialogs.h"
#include "telwire/widgets/Form.h"
#include "telwire/widgets/Memo.h"
#include "telwire/widgets/Screen.h"
#include "telwire/widgets/Strings.h"
#include "telwire/widgets/Timer.h"

namespace telwire {
namespace {

using test::ScriptedInteraction;
using test::ShownDialog;

// The last character decides, compared with '.' (0x2E) as an unsigned byte. A '?' (0x3F) sorts
// after it and gains a stop; a blank, '!', ')' and '-' sort before it and gain none. The byte 0xE9
// gains one too, which a signed comparison would get wrong. An empty message stays empty.
TEST(ErrorBox, AddsAFullStopOnlyAfterACharacterSortingAfterIt) {
  const std::pair<std::string, std::string> cases[] = {
      {"550 mailbox unavailable", "550 mailbox unavailable."},
      {"'x' is not a valid integer value", "'x' is not a valid integer value."},
      {"reply 421", "reply 421."},
      {"Disk full.", "Disk full."},
      {"trailing blank ", "trailing blank "},
      {"Wow!", "Wow!"},
      {"can't open socket :)", "can't open socket :)"},
      {"ends in a dash -", "ends in a dash -"},
      {"a question?", "a question?."},
      {"", ""},
      {"high byte \xE9", "high byte \xE9."},
  };
  for (const auto& [message, shown] : cases) EXPECT_EQ(WithFullStop(message), shown) << message;
}

// The directory goes first, so the dot in "/opt/a.b/" does not cut the name; then "MyProg.tar.gz"
// is cut to "MyProg" and lowered to "Myprog". The first letter is left as it is, never raised, and
// a name that starts with a dot gives an empty title.
TEST(ErrorBox, TitleIsTheProgramNameUpToItsFirstDotWithLaterLettersLowered) {
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/local/bin/TELWIRE.EXE", "Telwire"},
      {"telwire_window", "telwire_window"},
      {"/opt/a.b/MyProg.tar.gz", "Myprog"},
      {"./Demo2", "Demo2"},
      {"/bin/.hidden", ""},
      {"", ""},
  };
  for (const auto& [file, title] : cases) EXPECT_EQ(ApplicationTitle(file), title) << file;
  // The title of the running test program itself, which the dispatcher test expects on its boxes
  // as well.
  EXPECT_EQ(Application().Title(), "widgets_tests");
}

TEST(Dispatcher, ShowsWhatAHandlerThrowsWithTheDefaultCursorAndLetsNothingEscape) {
  ScriptedInteraction dialogs;
  TForm form(nullptr);
  TButton button(&form);
  button.SetParent(&form);
  button.SetBounds(0, 0, 50, 20);
  form.Show();
  std::function<void()> failure;
  button.OnClick = [&](TObject* sender) {
    EXPECT_EQ(sender, &button);
    // Its destructor runs while the exception unwinds the handler, so the cursor must already be
    // the default one when the box is recorded.
    HourGlassCursor busy;
    failure();
  };
  // The texts pass through the full stop rule too: "broken" is shown as "broken.". An exception
  // with an empty message still brings up a box, with an empty text.
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[] { throw Exception("550 No such user"); }, "550 No such user."},
      {[] { throw EConvertError("'1x' is not a valid integer value"); },
       "'1x' is not a valid integer value."},
      {[] { throw std::bad_alloc(); }, "Out of memory."},
      {[] { throw std::runtime_error("broken"); }, "broken."},
      {[] { throw Exception(""); }, ""},
  };
  for (const auto& [thrower, text] : cases) {
    // The handler stays the same for all cases and calls whatever this holds, so each round
    // changes only what is thrown.
    failure = thrower;
    dialogs.shown.clear();
    QTest::mouseClick(button.Widget(), Qt::LeftButton);
    // Asserted rather than expected, since the next line reads the first element.
    ASSERT_EQ(dialogs.shown.size(), 1u) << text;
    const ShownDialog& box = dialogs.shown[0];
    EXPECT_EQ(box.kind, ShownDialog::ErrorBox);
    EXPECT_EQ(box.text, text);
    EXPECT_EQ(box.title, "widgets_tests");
    EXPECT_EQ(box.cursor, crDefault) << "the cursor is restored before the box";
    EXPECT_FALSE(box.overrideCursor);
  }
}

// The real boxes, each read and closed by the test as soon as it is up.
TEST(ErrorBox, TheRealBoxesShowTheirTextAsPlainTextNeverAsMarkup) {
  // Qt's automatic text format would take the second of these for markup and show a heading with a
  // link.
  const std::string texts[] = {"501 Syntax: RCPT TO: <address>.",
                               "220 <a href=\"http://127.0.0.1/\"><h1>Welcome</h1></a>"};
  for (const bool error : {true, false}) {
    for (const std::string& text : texts) {
      // Stays empty if the timer never met a visible box, which the assertion below tells apart
      // from a wrong format.
      std::optional<Qt::TextFormat> format;
      std::string shown;
      QTimer closer;
      // The call that shows a box returns only when the box is closed, so the box has to be read
      // and ended from inside its own event loop, which also runs this timer.
      QObject::connect(&closer, &QTimer::timeout, [&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
          auto* box = qobject_cast<QMessageBox*>(widget);
          if (!box || !box->isVisible()) continue;
          format = box->textFormat();
          shown = box->text().toStdString();
          box->done(0);
        }
      });
      // The timer repeats every 10 ms, so a tick that comes before the box is visible does no
      // harm.
      closer.start(10);
      if (error) {
        Interaction().ErrorBox("title", text);
      } else {
        Interaction().MessageDialog("title", text);
      }
      ASSERT_TRUE(format.has_value()) << text;
      EXPECT_EQ(*format, Qt::PlainText) << text;
      EXPECT_EQ(shown, text);
    }
  }
}

// Qt keeps override cursors on a stack. Setting the hourglass twice must push only one, or the
// single return to the default would leave an hourglass behind.
TEST(Cursor, HourglassIsTheOverrideCursorOfTheWholeApplication) {
  Screen().SetCursor(crHourGlass);
  ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
  EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);
  Screen().SetCursor(crHourGlass);
  Screen().SetCursor(crDefault);
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr) << "set twice, restored once";
  EXPECT_EQ(Screen().Cursor(), crDefault);
}

// A check box on a shown form, and a click on its indicator as the user makes it.
class CheckBoxOnForm : public ::testing::Test {
 protected:
  CheckBoxOnForm() {
    box.SetParent(&form);
    box.SetBounds(0, 0, 80, 17);
    box.SetCaption("Active");
    form.Show();
  }
  // The point lies near the left edge and at half the height of the 80 by 17 box, where the
  // indicator is drawn; the middle of the widget would be at x 40.
  void ClickIt() { QTest::mouseClick(box.Widget(), Qt::LeftButton, {}, QPoint(6, 8)); }

  // Members are destroyed in reverse order: the check box before the form it was made with, and
  // the scripted dialogs last, so they outlive both widgets.
  ScriptedInteraction dialogs;
  TForm form{nullptr};
  TCheckBox box{&form};
};

TEST_F(CheckBoxOnForm, ClickComesAfterTheChangeFromUserOrCodeAndMayReenter) {
  std::vector<bool> seen;
  box.OnClick = [&](TObject*) {
    seen.push_back(box.Checked());
    // SetChecked runs this handler again before it returns. The nested run finds the box unticked
    // and skips this line, which ends the recursion.
    if (box.Checked()) box.SetChecked(false);  // unticks itself at once, as a failed listen does
    seen.push_back(box.Checked());
  };
  ClickIt();
  // The outer run sees the tick, the nested one the untick, then the outer one ends unticked.
  EXPECT_EQ(seen, (std::vector<bool>{true, false, false, false}));
  EXPECT_FALSE(box.Checked());

  seen.clear();
  // The box is already unticked here, so the handler must stay silent.
  box.SetChecked(false);
  EXPECT_TRUE(seen.empty()) << "no change, no click";
  box.OnClick = [&](TObject*) { seen.push_back(box.Checked()); };
  box.SetChecked(true);
  EXPECT_EQ(seen, std::vector<bool>{true});
  EXPECT_TRUE(dialogs.shown.empty());
}

// The click ticks the box and starts the outer handler, whose SetChecked(false) starts the nested
// one. That one throws, the exception passes through SetChecked, and the outer handler is left
// before it can set its flag. Only the dispatcher catches it, so there is one box.
TEST_F(CheckBoxOnForm, WhatANestedClickThrowsComesOutOfTheChangeIntoTheOuterHandler) {
  bool outerWentOn = false;
  box.OnClick = [&](TObject*) {
    if (!box.Checked()) throw Exception("nested");
    box.SetChecked(false);
    outerWentOn = true;
  };
  ClickIt();
  EXPECT_FALSE(outerWentOn);
  EXPECT_EQ(dialogs.Errors(), std::vector<std::string>{"nested."}) << "one box, shown once";
}

TEST(StringList, TextFormEndsEveryLineWithCrLfAndSplitsAtEveryLineEnd) {
  // A line end closes a line and does not open another, so "a\r\n" is one line and "a\r\r" is two,
  // the second empty. CR LF counts as one end but LF CR as two, hence the empty line in "a\n\rb".
  // The last case gives its length so that the null byte is kept.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\n", {"a"}},
      {"a\r\nb\rc\nd", {"a", "b", "c", "d"}},
      {"a\r\r", {"a", ""}},
      {"\n\n", {"", ""}},
      {"a\n\rb", {"a", "", "b"}},
      {std::string("n\0l\xFF", 4), {std::string("n\0l\xFF", 4)}},
  };
  for (const auto& [text, lines] : cases) {
    TStringList list;
    list.SetText(text);
    ASSERT_EQ(list.Count(), static_cast<int>(lines.size())) << text;
    // Built with CR LF after every line, the last included: "a" goes in without a line end and
    // reads back as "a\r\n".
    std::string joined;
    for (int i = 0; i < list.Count(); ++i) {
      EXPECT_EQ(list[i], lines[static_cast<std::size_t>(i)]) << text;
      joined += lines[static_cast<std::size_t>(i)] + "\r\n";
    }
    EXPECT_EQ(list.Text(), joined);
  }
}

// Unlike the string list, the memo adds no line end to a last line that had none: the first case
// still ends in "B". Lone CRs and LFs become CR LF, so the "\r\r" there turns into two breaks with
// an empty line between them.
TEST(Memo, LinesMakeEveryLineEndOneBreakAndReadBackWithCrLf) {
  TMemo memo(nullptr);
  const std::pair<std::string, std::string> cases[] = {
      {"[header]\r\nH[body]\r\rB", "[header]\r\nH[body]\r\n\r\nB"},
      {"a\nb\rc\r\nd", "a\r\nb\r\nc\r\nd"},
      {"ends with a break\n", "ends with a break\r\n"},
      {"", ""},
      {std::string("bytes \0\xA0\xFF kept", 13), std::string("bytes \0\xA0\xFF kept", 13)},
  };
  for (const auto& [in, out] : cases) {
    memo.Lines().SetText(in);
    EXPECT_EQ(memo.Text(), out);
    EXPECT_EQ(memo.Lines().Text(), out);
  }
  memo.Lines().SetText("[header]\r\nH[body]\r\rB");
  ASSERT_EQ(memo.Lines().Count(), 4);
  EXPECT_EQ(memo.Lines()[1], "H[body]");
  EXPECT_EQ(memo.Lines()[2], "");
}

// Setting the memo's text directly skips the conversion that Lines().SetText makes, so the lone CR
// and the lone LF survive. Lines added one by one each get a CR LF.
TEST(Memo, ItsOwnTextKeepsLoneLineEndsAsTheyAre) {
  TMemo memo(nullptr);
  const std::string text = "one\r\ntwo\rstill two\nand\r\n";
  memo.SetText(text);
  EXPECT_EQ(memo.Text(), text);
  memo.Lines().Clear();
  memo.Lines().Add("first");
  memo.Lines().Add("second");
  EXPECT_EQ(memo.Text(), "first\r\nsecond\r\n");
}

TEST(Memo, RefusesATextBeyondItsCapacityAndKeepsWhatItHad) {
  ScriptedInteraction dialogs;
  TMemo memo(nullptr);
  memo.SetWordWrap(false);
  memo.Lines().SetText("before");
  try {
    // As given, this string is exactly kMemoCapacity long and would fit. Its LF is stored as CR
    // LF, which makes it one character too long, so the check has to count the converted text.
    memo.Lines().SetText(std::string(kMemoCapacity - 1, 'x') + "\n");  // the LF counts as two
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Text exceeds memo capacity");
  }
  EXPECT_EQ(memo.Text(), "before");
  // The limit is inclusive: a text of exactly the capacity is accepted.
  memo.SetText(std::string(kMemoCapacity, 'y'));
  EXPECT_EQ(memo.Text().size(), kMemoCapacity);
}

TEST(Edit, PasswordCharacterShowsInPlaceOfEveryCharacter) {
  TEdit edit(nullptr);
  // An unchecked cast: it holds only while the edit's widget is a QLineEdit. The test needs that
  // type for displayText, which gives what is drawn and not what is stored.
  auto* line = static_cast<QLineEdit*>(edit.Widget());
  edit.SetText("secret");
  EXPECT_EQ(line->displayText(), "secret");
  edit.SetPasswordChar('*');
  EXPECT_EQ(line->displayText(), "******");
  EXPECT_EQ(edit.Text(), "secret");
  // A null character turns the masking off again.
  edit.SetPasswordChar('\0');
  EXPECT_EQ(line->displayText(), "secret");
}

TEST(Timer, TicksRunTheHandlerOnlyWhileEnabledAndItsErrorsGoToTheBox) {
  ScriptedInteraction dialogs;
  TTimer timer(nullptr);
  EXPECT_TRUE(timer.Enabled());
  EXPECT_EQ(timer.Interval(), 1000);
  int ticks = 0;
  // Only the second tick throws, so however many ticks fit into the wait, exactly one error box is
  // expected.
  timer.OnTimer = [&](TObject*) {
    if (++ticks == 2) throw EConvertError("'a' is not a valid integer value");
  };
  timer.SetEnabled(false);
  // A direct call, with no clock involved: the disabled state alone must hold the handler back.
  timer.Tick();
  EXPECT_EQ(ticks, 0);
  timer.SetEnabled(true);
  timer.SetInterval(10);
  // Waiting this way keeps the event loop running, which the timer needs. About ten ticks fit into
  // the time, but only two are required, so a slow machine still passes.
  QTest::qWait(100);  // the clock ticks too
  EXPECT_GE(ticks, 2);
  EXPECT_EQ(dialogs.Errors(), std::vector<std::string>{"'a' is not a valid integer value."});
}

TEST(FileDialogs, ExecuteGivesTheChosenNameAndProposesTheOneBefore) {
  ScriptedInteraction dialogs;
  TOpenDialog open(nullptr);
  TSaveDialog save(nullptr);
  // Both dialogs draw on this one queue in the order of the calls: open takes the first name, then
  // the cancel, and save takes the last.
  dialogs.FileAnswers = {"/tmp/in.txt", std::nullopt, "/tmp/out.txt"};
  EXPECT_TRUE(open.Execute());
  EXPECT_EQ(open.FileName, "/tmp/in.txt");
  EXPECT_FALSE(open.Execute());
  EXPECT_EQ(open.FileName, "/tmp/in.txt") << "a cancel keeps the name";
  EXPECT_TRUE(save.Execute());
  EXPECT_EQ(save.FileName, "/tmp/out.txt");
  ASSERT_EQ(dialogs.shown.size(), 3u);
  EXPECT_EQ(dialogs.shown[0].kind, ShownDialog::OpenFile);
  EXPECT_EQ(dialogs.shown[1].text, "/tmp/in.txt") << "the open dialog proposes the last file";
  EXPECT_EQ(dialogs.shown[2].kind, ShownDialog::SaveFile);
}

TEST(Bevel, IsALoweredBoxDarkAboveAndLeftLightBelowAndRight) {
  TForm form(nullptr);
  TBevel bevel(&form);
  bevel.SetParent(&form);
  bevel.SetBounds(10, 10, 60, 40);
  form.Show();
  // The picture has the bevel's own coordinates, not the form's: 60 by 40 pixels, so the right
  // edge is x 59 and the bottom edge y 39. This assumes one image pixel for each widget pixel.
  const QImage image = bevel.Widget()->grab().toImage();
  // Taken from inside the frame, as the plain background that the edges are compared with.
  const QColor page = image.pixelColor(30, 20);
  const auto lightness = [&](int x, int y) { return image.pixelColor(x, y).lightness(); };
  EXPECT_LT(lightness(30, 0), page.lightness()) << "top";
  EXPECT_LT(lightness(0, 20), page.lightness()) << "left";
  EXPECT_GT(lightness(30, 39), lightness(30, 0)) << "bottom";
  EXPECT_GT(lightness(59, 20), lightness(0, 20)) << "right";
  // One line on each side: an etched frame would draw a second, inner one.
  for (const QPoint inside : {QPoint(30, 1), QPoint(1, 20), QPoint(30, 38), QPoint(58, 20)})
    EXPECT_EQ(image.pixelColor(inside), page) << inside.x() << "," << inside.y();
}

TEST(Form, CloseRunsOnCloseWhoseActionMayRefuseIt) {
  TForm form(nullptr);
  form.Show();
  // Starts as a value the form is not expected to propose, so finding caHide below proves that the
  // handler ran and was given it.
  TCloseAction proposed = caFree;
  TCloseAction answer = caNone;
  // The action goes both ways: it comes in as what the form means to do and goes out as what the
  // handler decides.
  form.OnClose = [&](TObject*, TCloseAction& action) {
    proposed = action;
    action = answer;
  };
  form.Close();
  EXPECT_EQ(proposed, caHide);
  EXPECT_TRUE(form.Widget()->isVisible()) << "caNone refuses the close";
  answer = caHide;
  // The same form closes once the handler allows it, so the earlier refusal leaves nothing behind.
  form.Close();
  EXPECT_FALSE(form.Widget()->isVisible());
}

}  // namespace
}  // namespace telwire
