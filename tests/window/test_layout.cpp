// The window as created: every control's page, place, size, text and tab order, and the
// settings the handlers rely on.
#include <gtest/gtest.h>

#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRegion>
#include <QTabWidget>
#include <map>
#include <string>

#include "FixedPitch.h"
#include "ScriptedInteraction.h"
#include "Unit1.h"

namespace telwire {
namespace {

// Each test gets its own newly shown form, so one may change a password or the active page without
// upsetting the designed values another one checks.
class Window : public ::testing::Test {
 protected:
  Window() { form.Show(); }
  test::ScriptedInteraction dialogs;
  TForm1 form{nullptr};
};

// The text a control shows: caption, edit text or memo text.
std::string TextOf(TControl* control) {
  // The casts are tried in turn until one fits. A control of none of these types, such as a bevel,
  // gives the empty string that its row in the table expects.
  if (auto* label = dynamic_cast<TLabel*>(control)) return label->Caption();
  if (auto* edit = dynamic_cast<TEdit*>(control)) return edit->Text();
  if (auto* memo = dynamic_cast<TMemo*>(control)) return memo->Text();
  if (auto* button = dynamic_cast<TButton*>(control)) return button->Caption();
  if (auto* box = dynamic_cast<TCheckBox*>(control)) return box->Caption();
  return "";
}

// One row of the expected layout. Width and height bind only controls of fixed size; a label that
// sizes itself to its text is measured against its font instead.
struct Placed {
  TControl* control;
  const char* name;
  TTabSheet* page;
  int left, top, width, height;
  std::string text;
  int tabOrder;  // -1: takes no focus
};

TEST_F(Window, EveryControlIsWhereItWasDesignedWithItsTextAndTabOrder) {
  const std::string mailbox = "Telwire Demo <demo@localhost>";
  const std::string note =
      "For MIME mail and news,\nuse a separate decoder:\nietf.org/rfc/rfc2045.txt";
  TForm1& f = form;
  // A row reads control, name, page, left, top, width, height, text and tab order: edURL sits at
  // 32, 8, measures 329 by 21 and is second in its page's order. Tab orders start again from 0 on
  // each page and have no gaps, while labels and bevels hold -1. A new control that takes focus
  // therefore shifts the numbers of those after it on the same page.
  const Placed controls[] = {
      {f.Label1, "Label1", f.TabSheet1, 8, 10, 17, 13, "url :", -1},
      {f.Memo1, "Memo1", f.TabSheet1, 8, 32, 401, 197, "", 0},
      {f.edURL, "edURL", f.TabSheet1, 32, 8, 329, 21, "http://127.0.0.1/", 1},
      {f.GET, "GET", f.TabSheet1, 368, 8, 41, 21, "GET", 2},
      {f.Label2, "Label2", f.TabSheet2, 8, 34, 23, 13, "From", -1},
      {f.Label3, "Label3", f.TabSheet2, 8, 58, 13, 13, "To", -1},
      {f.Label4, "Label4", f.TabSheet2, 8, 82, 36, 13, "Subject", -1},
      {f.Label5, "Label5", f.TabSheet2, 8, 10, 31, 13, "Server", -1},
      {f.edSMTP, "edSMTP", f.TabSheet2, 72, 8, 257, 21, "localhost", 0},
      {f.edFROM, "edFROM", f.TabSheet2, 72, 32, 257, 21, mailbox, 1},
      {f.edTO, "edTO", f.TabSheet2, 72, 56, 257, 21, mailbox, 2},
      {f.edSUBJECT, "edSUBJECT", f.TabSheet2, 72, 80, 257, 21, "Telwire sample", 3},
      {f.edBODY, "edBODY", f.TabSheet2, 8, 104, 401, 129, "Sample SMTP Message\r\n", 4},
      {f.SendMail, "SendMail", f.TabSheet2, 344, 8, 65, 25, "SendMail", 5},
      {f.Label6, "Label6", f.TabSheet3, 16, 18, 31, 13, "Server", -1},
      {f.Label7, "Label7", f.TabSheet3, 16, 116, 16, 13, "File", -1},
      {f.Label8, "Label8", f.TabSheet3, 16, 50, 22, 13, "User", -1},
      {f.Label9, "Label9", f.TabSheet3, 16, 82, 46, 13, "Password", -1},
      {f.edHost, "edHost", f.TabSheet3, 72, 16, 121, 21, "127.0.0.1", 0},
      {f.edFile, "edFile", f.TabSheet3, 72, 112, 121, 21, "msg.htm", 1},
      {f.Upload, "Upload", f.TabSheet3, 16, 144, 75, 25, "Upload", 2},
      {f.Download, "Download", f.TabSheet3, 104, 144, 75, 25, "Download", 3},
      {f.edUser, "edUser", f.TabSheet3, 72, 48, 121, 21, "demouser", 4},
      {f.edPass, "edPass", f.TabSheet3, 72, 80, 121, 21, "", 5},
      {f.Bevel2, "Bevel2", f.TabSheet4, 16, 88, 257, 65, "", -1},
      {f.Label10, "Label10", f.TabSheet4, 24, 18, 19, 13, "Port", -1},
      {f.Label11, "Label11", f.TabSheet4, 24, 50, 21, 13, "Text", -1},
      {f.Label12, "Label12", f.TabSheet4, 24, 128, 28, 13, "Listen", -1},
      {f.Listen, "Listen", f.TabSheet4, 64, 128, 121, 13, "(nothing)", -1},
      {f.Label13, "Label13", f.TabSheet4, 24, 98, 19, 13, "Port", -1},
      {f.Bevel1, "Bevel1", f.TabSheet4, 16, 8, 257, 73, "", -1},
      {f.Port, "Port", f.TabSheet4, 64, 16, 121, 21, "1024", 0},
      {f.edBroadcast, "edBroadcast", f.TabSheet4, 64, 48, 121, 21, "Hello there !", 1},
      {f.Broadcast, "Broadcast", f.TabSheet4, 192, 48, 75, 21, "Broadcast", 2},
      {f.Active, "Active", f.TabSheet4, 192, 126, 73, 17, "Active", 3},
      {f.edListen, "edListen", f.TabSheet4, 64, 96, 121, 21, "1025", 4},
      {f.Label14, "Label14", f.TabSheet5, 16, 18, 31, 13, "Server", -1},
      {f.Label15, "Label15", f.TabSheet5, 16, 50, 22, 13, "User", -1},
      {f.Label16, "Label16", f.TabSheet5, 16, 82, 46, 13, "Password", -1},
      {f.Label17, "Label17", f.TabSheet5, 216, 48, 176, 39, note, -1},
      {f.lbMailCount, "lbMailCount", f.TabSheet5, 304, 24, 32, 13, "0 mails", -1},
      {f.popHOST, "popHOST", f.TabSheet5, 72, 16, 121, 21, "localhost", 0},
      {f.popUSER, "popUSER", f.TabSheet5, 72, 48, 121, 21, "demouser", 1},
      {f.popPASS, "popPASS", f.TabSheet5, 72, 80, 121, 21, "", 2},
      {f.ReadMail, "ReadMail", f.TabSheet5, 216, 16, 75, 25, "ReadMail", 3},
      {f.mmMail, "mmMail", f.TabSheet5, 16, 112, 385, 129, "mmMail\r\n", 4},
  };
  for (const Placed& c : controls) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.control->Parent(), c.page);
    EXPECT_EQ(c.control->Left(), c.left);
    EXPECT_EQ(c.control->Top(), c.top);
    EXPECT_EQ(TextOf(c.control), c.text);
    EXPECT_EQ(c.control->TabOrder(), c.tabOrder);
    EXPECT_TRUE(c.control->Visible() && c.control->Enabled());
    EXPECT_EQ(c.control->Tag, 0);
    // Null for anything but a label, which sends the control to the exact size check. Listen goes
    // there too, being a label with AutoSize off, and must stay 121 by 13 whatever text it shows.
    auto* label = dynamic_cast<TLabel*>(c.control);
    if (label && label->AutoSize()) {
      // Sized to its text in the platform's font: whole, never clipped.
      const QSize needed = c.control->Widget()->sizeHint();
      // A wrapping label may rightly be narrower than the width its size hint asks for, so only
      // labels on unwrapped lines are held to it. Both kinds must be tall enough for their text at
      // the width they really have.
      if (!label->WordWrap()) {
        EXPECT_GE(c.control->Width(), needed.width());
      }
      EXPECT_GE(c.control->Height(), c.control->Widget()->heightForWidth(c.control->Width()));
    } else {
      EXPECT_EQ(c.control->Width(), c.width);
      EXPECT_EQ(c.control->Height(), c.height);
    }
  }
}

TEST_F(Window, LabelsEndBeforeTheFieldsTheyName) {
  // Pairs each label with the field to its right on the same row. Labels grow with the platform's
  // font, so the designed gaps are not guaranteed and have to be checked on the real sizes.
  const std::pair<TLabel*, TControl*> pairs[] = {
      {form.Label1, form.edURL},    {form.Label5, form.edSMTP},       {form.Label2, form.edFROM},
      {form.Label3, form.edTO},     {form.Label4, form.edSUBJECT},    {form.Label6, form.edHost},
      {form.Label8, form.edUser},   {form.Label9, form.edPass},       {form.Label7, form.edFile},
      {form.Label10, form.Port},    {form.Label11, form.edBroadcast}, {form.Label13, form.edListen},
      {form.Label12, form.Listen},  {form.Label14, form.popHOST},     {form.Label15, form.popUSER},
      {form.Label16, form.popPASS},
  };
  for (const auto& [label, field] : pairs) {
    SCOPED_TRACE(label->Caption());
    // Left plus width is the first column past the label, and the strict comparison keeps at least
    // that column free. At its designed size Label1 ends at 8 + 17 = 25, well before edURL at 32.
    EXPECT_LT(label->Left() + label->Width(), field->Left());
    // The label's text sits within the height of its field.
    EXPECT_GE(label->Top(), field->Top());
    // Equality must be allowed: Label12 and Listen share top 128, and Listen is only 13 high, the
    // designed height of the label itself.
    EXPECT_LE(label->Top() + label->Height(), field->Top() + field->Height());
  }
  // The note stays clear of the mailbox memo below it and of the page's right edge.
  EXPECT_LT(form.Label17->Top() + form.Label17->Height(), form.mmMail->Top());
  // As designed, the note ends at 216 + 176 = 392 across and 48 + 39 = 87 down, while the memo
  // starts at 112. A font that needs more lines can use up those 25 pixels.
  EXPECT_LE(form.Label17->Left() + form.Label17->Width(), form.TabSheet5->Width());
}

TEST_F(Window, StartsOnTheHttpTabWithTheDesignedSettings) {
  EXPECT_EQ(form.Caption().rfind("Telwire components", 0), 0u) << form.Caption();
  EXPECT_EQ(form.ClientWidth(), 428);
  EXPECT_EQ(form.ClientHeight(), 279);
  // With alClient the page control fills the form's client area, so its width must equal the
  // client width of 428 checked above.
  EXPECT_EQ(form.PageControl1->Align(), alClient);
  EXPECT_EQ(form.PageControl1->Width(), 428);
  EXPECT_EQ(form.PageControl1->TabOrder(), 0);
  // Fatal on a mismatch, since the loop below asks for pages 0 to 4 by index.
  ASSERT_EQ(form.PageControl1->PageCount(), 5);
  const TTabSheet* pages[] = {form.TabSheet1, form.TabSheet2, form.TabSheet3, form.TabSheet4,
                              form.TabSheet5};
  const char* captions[] = {"HTTP", "SMTP", "FTP", "UDP", "POP3"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(form.PageControl1->Page(i), pages[i]);
    EXPECT_EQ(pages[i]->Caption(), captions[i]);
    // Caption() is what the component reports; tabText() is what the Qt tab bar holds. Checking
    // both catches a caption that never reached the widget.
    EXPECT_EQ(static_cast<QTabWidget*>(form.PageControl1->Widget())->tabText(i), captions[i]);
  }
  EXPECT_EQ(form.PageControl1->ActivePage(), form.TabSheet1);

  EXPECT_FALSE(form.UDPTimer->Enabled());
  EXPECT_EQ(form.UDPTimer->Interval(), 1000);
  EXPECT_FALSE(form.Active->Checked());
  EXPECT_EQ(form.Broadcast->Tag + form.Port->Tag + form.Active->Tag + form.UDPTimer->Tag, 0);

  // PasswordChar() alone would not prove any masking, so a text is set and read back as the widget
  // displays it: two characters, "pw", must show as two asterisks.
  for (TEdit* password : {form.edPass, form.popPASS}) {
    EXPECT_EQ(password->PasswordChar(), '*');
    password->SetText("pw");
    EXPECT_EQ(static_cast<QLineEdit*>(password->Widget())->displayText(), "**");
  }
  EXPECT_TRUE(form.Memo1->WordWrap());
  EXPECT_TRUE(form.edBODY->WordWrap());
  EXPECT_FALSE(form.mmMail->WordWrap());
  EXPECT_FALSE(form.Listen->AutoSize());
  EXPECT_TRUE(form.Label17->WordWrap());
  EXPECT_TRUE(form.Label17->Font().Bold);
  EXPECT_EQ(form.Label17->Font().Color, clRed);
  EXPECT_EQ(form.Listen->Widget()->palette().color(QPalette::Window), QColor(0x80, 0x80, 0x80));
}

TEST_F(Window, FontsKeepTheDesignedPixelHeightInTheirPlatformStandIns) {
  for (TControl* control : std::initializer_list<TControl*>{form.Memo1, form.edURL, form.Label1,
                                                            form.GET, form.Label17, form.mmMail}) {
    // Qt returns -1 here for a font whose size was set in points, so this also proves that the
    // height was given in pixels and does not vary with the screen's resolution.
    EXPECT_EQ(control->Widget()->font().pixelSize(), 11);
  }
  // Only the mail memo needs columns that line up. Memo1 is checked for the opposite, so a
  // fixed-pitch font applied to every control would fail.
  EXPECT_TRUE(test::DrawsAtAFixedPitch(form.mmMail->Widget()->font()));
  EXPECT_FALSE(test::DrawsAtAFixedPitch(form.Memo1->Widget()->font()));
  // QFontInfo describes the font the platform actually matched, while font() only repeats what was
  // requested.
  EXPECT_TRUE(QFontInfo(form.Label17->Widget()->font()).bold());
}

// What the user sees of each page: wherever no control lies, the form's own colour, against
// which the light bottom and right edges of the UDP tab's lowered bevels show.
TEST_F(Window, EveryPageIsPaintedInTheFormsColourSoTheBevelsLightEdgesShow) {
  const QColor face = form.Widget()->palette().color(QPalette::Window);
  for (int i = 0; i < form.PageControl1->PageCount(); ++i) {
    TTabSheet* page = form.PageControl1->Page(i);
    SCOPED_TRACE(page->Caption());
    // A tab widget shows only its current page, so the page has to be made active before the
    // window is grabbed.
    form.PageControl1->SetActivePage(page);
    const QImage image = form.Widget()->grab().toImage();
    // The image covers the whole form, while the region below is in page coordinates. This offset
    // converts one to the other.
    const QPoint origin = page->Widget()->mapTo(form.Widget(), QPoint(0, 0));
    QRegion bare(page->Widget()->rect());
    // Only direct children are subtracted, because geometry() is relative to the parent and a
    // deeper widget's rectangle would land in the wrong place. The bevels are children too, so
    // their edges do not count as bare page.
    for (const QWidget* control :
         page->Widget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
      bare -= control->geometry();
    std::map<std::string, int> colours;  // of the bare pixels, with their counts
    int count = 0;
    // The rectangles of a QRegion do not overlap, so each pixel is counted once. bottom() and
    // right() are the last row and column inside a QRect, hence the <= in both loops.
    for (const QRect& rect : bare)
      for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x, ++count)
          ++colours[image.pixelColor(origin + QPoint(x, y)).name().toStdString()];
    // Equal only if the form's colour is the single key and accounts for every bare pixel. On a
    // failure the map printed names each stray colour and how often it occurs.
    EXPECT_EQ(colours, (std::map<std::string, int>{{face.name().toStdString(), count}}));
    if (page != form.TabSheet4) continue;
    for (TBevel* bevel : {form.Bevel1, form.Bevel2}) {
      const QWidget* box = bevel->Widget();
      // Samples the middle of the last row and of the last column, away from the corners where
      // edges meet. Bevel2, 257 by 65, is probed at (128, 64) and (256, 32) in its own
      // coordinates.
      const QPoint bottom = box->mapTo(form.Widget(), QPoint(box->width() / 2, box->height() - 1));
      const QPoint right = box->mapTo(form.Widget(), QPoint(box->width() - 1, box->height() / 2));
      // Must be strictly lighter: an edge in the page's own colour could not be seen.
      EXPECT_GT(image.pixelColor(bottom).lightness(), face.lightness()) << "bottom";
      EXPECT_GT(image.pixelColor(right).lightness(), face.lightness()) << "right";
    }
  }
}

TEST_F(Window, TabMovesThroughAPageInItsTabOrder) {
  // Follows tab orders 0 to 4 of the layout table, not the places on the page: Active comes before
  // edListen although it lies lower.
  const std::vector<TControl*> order = {form.Port, form.edBroadcast, form.Broadcast, form.Active,
                                        form.edListen};
  // Five controls give four links, and where the chain goes after edListen is left open. The chain
  // also holds widgets that take no focus, so this demands that none of them sits between two
  // neighbours.
  for (std::size_t i = 0; i + 1 < order.size(); ++i)
    EXPECT_EQ(order[i]->Widget()->nextInFocusChain(), order[i + 1]->Widget()) << i;
}

}  // namespace
}  // namespace telwire
