// The UDP tab, with the test driving the timer's ticks: broadcasting, listening, the four
// tags, the two failure messages and the close.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <QTest>

#include "ScriptedInteraction.h"
#include "ScriptedPeer.h"
#include "Unit1.h"
#include "UserInput.h"
#include "telwire/telwire.h"

namespace telwire {
namespace {

using test::TestPort;

// A tag of 0 (nothing opened) or -1 (the open failed) counts as closed without asking the system.
// For the rest, F_GETFD fails once the descriptor is closed, but it would succeed again if the
// number had been reused.
bool IsOpen(int descriptor) { return descriptor > 0 && ::fcntl(descriptor, F_GETFD) != -1; }

// The tags carry the tab's state: UDPTimer's and Broadcast's hold the listening and the
// broadcasting socket, Active's and Port's the port number each was opened with.
class UdpTab : public ::testing::Test {
 protected:
  UdpTab() {
    form.Show();
    form.PageControl1->SetActivePage(form.TabSheet4);
  }
  // Checked here rather than in the constructor, because a fatal assertion in SetUp keeps the
  // test's body from running.
  void SetUp() override {
    ASSERT_TRUE(test::InPrivateNamespace()) << "broadcasts only inside scripts/netns";
  }
  ~UdpTab() override {
    // The listening socket is the network stop's to release; a test releases it itself.
    if (form.UDPTimer->Tag > 0) closesocket(form.UDPTimer->Tag);
    // The test is for more than 0 because the tag is -1 after a failed open. This body runs before
    // the form is destroyed, so the tags can still be read.
    if (form.Broadcast->Tag > 0) closesocket(form.Broadcast->Tag);
  }

  // Clicks near the left edge: QTest's default is the widget's centre, which can miss the box and
  // its label.
  void ClickActive() { QTest::mouseClick(form.Active->Widget(), Qt::LeftButton, {}, QPoint(6, 8)); }
  void ClickBroadcast() { test::Click(form.Broadcast); }
  // Port is the local port of the broadcasting socket; edListen is both the port listened on and
  // the one broadcasts are sent to.
  void UsePorts(int port, int listen) {
    form.Port->SetText(std::to_string(port));
    form.edListen->SetText(std::to_string(listen));
  }

  test::ScriptedInteraction dialogs;
  TForm1 form{nullptr};
};

TEST_F(UdpTab, WithTheDefaultPortsABroadcastShowsInListenAtTheNextTick) {
  ASSERT_EQ(form.Port->Text(), "1024");
  ASSERT_EQ(form.edListen->Text(), "1025");
  ClickActive();
  EXPECT_TRUE(form.Active->Checked());
  EXPECT_TRUE(form.UDPTimer->Enabled());
  EXPECT_FALSE(form.edListen->Enabled());
  EXPECT_EQ(form.Active->Tag, 1025);
  EXPECT_TRUE(IsOpen(form.UDPTimer->Tag));

  form.UDPTimer->Tick();
  EXPECT_EQ(form.Listen->Caption(), "(nothing)") << "nothing waiting, nothing shown";
  ClickBroadcast();
  EXPECT_EQ(form.Port->Tag, 1024);
  EXPECT_TRUE(IsOpen(form.Broadcast->Tag));
  form.UDPTimer->Tick();
  EXPECT_EQ(form.Listen->Caption(), "Hello there !");

  // Copied first, since unticking sets the tag back to 0.
  const int listener = form.UDPTimer->Tag;
  ClickActive();
  EXPECT_FALSE(form.UDPTimer->Enabled());
  EXPECT_TRUE(form.edListen->Enabled());
  EXPECT_EQ(form.UDPTimer->Tag, 0);
  EXPECT_FALSE(IsOpen(listener));
  EXPECT_EQ(form.Listen->Caption(), "Hello there !") << "unticking keeps the last text";
  EXPECT_TRUE(dialogs.shown.empty());
}

TEST_F(UdpTab, DatagramsShowOnePerTickInOrder) {
  const struct {
    const char* name;
    // Each shown list has one tick more than there are datagrams: the last finds nothing waiting
    // and must leave the caption alone. The leading "" of the second case replaces the "three"
    // left by the first, so an empty datagram is told apart from none.
    std::vector<std::string> sent, shown;
  } cases[] = {
      {"three texts", {"one", "two", "three"}, {"one", "two", "three", "three"}},
      {"an empty one first", {"", "Hello there !", "two"}, {"", "Hello there !", "two", "two"}},
  };
  UsePorts(TestPort(0), TestPort(1));
  ClickActive();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& text : c.sent) {
      form.edBroadcast->SetText(text);
      ClickBroadcast();
    }
    for (const std::string& text : c.shown) {
      form.UDPTimer->Tick();
      EXPECT_EQ(form.Listen->Caption(), text);
    }
  }
}

TEST_F(UdpTab, TheBroadcastingSocketIsKeptWhilePortKeepsItsValue) {
  UsePorts(TestPort(0), TestPort(1));
  const int before = test::OpenDescriptorCount();
  ClickBroadcast();
  const int first = form.Broadcast->Tag;
  ASSERT_TRUE(IsOpen(first));
  ClickBroadcast();
  EXPECT_EQ(form.Broadcast->Tag, first);
  EXPECT_EQ(test::OpenDescriptorCount(), before + 1) << "one socket for both clicks";

  form.Port->SetText("65536");  // only the low 16 bits reach the socket: any free port
  ClickBroadcast();
  // The tag keeps the field's whole number, not the 0 left in its low 16 bits.
  EXPECT_EQ(form.Port->Tag, 65536);
  EXPECT_TRUE(IsOpen(form.Broadcast->Tag));
  // Counted rather than compared by number, as the new socket may get the descriptor just freed.
  EXPECT_EQ(test::OpenDescriptorCount(), before + 1) << "the first socket was closed";
  EXPECT_TRUE(dialogs.shown.empty());
}

// The two messages differ only in their first letter: "can't" from the broadcasting side, "Can't"
// from the listening one.
TEST_F(UdpTab, OnOnePortTheSideOpenedSecondFailsWithItsOwnMessage) {
  const int port = TestPort(0);
  UsePorts(port, port);
  ClickActive();
  ASSERT_TRUE(IsOpen(form.UDPTimer->Tag));
  ClickBroadcast();
  EXPECT_EQ(dialogs.Messages(), std::vector<std::string>{"can't open socket :("});
  EXPECT_EQ(dialogs.shown[0].title, "window_tests");
  EXPECT_EQ(form.Broadcast->Tag, -1);
  ClickBroadcast();  // tried again at the next click
  EXPECT_EQ(dialogs.Messages().size(), 2u);

  ClickActive();  // off: the port is free again, taken now by the broadcasting side
  ClickBroadcast();
  ASSERT_TRUE(IsOpen(form.Broadcast->Tag));
  dialogs.shown.clear();
  ClickActive();
  EXPECT_EQ(dialogs.Messages(), std::vector<std::string>{"Can't open socket :("});
  EXPECT_FALSE(form.Active->Checked()) << "unticked by the handler itself";
  EXPECT_FALSE(form.UDPTimer->Enabled());
  EXPECT_TRUE(form.edListen->Enabled());
  EXPECT_EQ(form.UDPTimer->Tag, -1);
  EXPECT_TRUE(dialogs.Errors().empty());
}

TEST_F(UdpTab, PortsThatAreNotIntegersGoToTheErrorBox) {
  UsePorts(TestPort(0), TestPort(1));
  form.edListen->SetText("12a");
  ClickActive();
  EXPECT_EQ(dialogs.Errors(), std::vector<std::string>{"'12a' is not a valid integer value."});
  EXPECT_TRUE(form.Active->Checked()) << "ticked, but nothing listens";
  EXPECT_FALSE(form.UDPTimer->Enabled());
  EXPECT_TRUE(form.edListen->Enabled());
  EXPECT_EQ(form.UDPTimer->Tag, 0);
  ClickActive();
  EXPECT_FALSE(form.Active->Checked());
  EXPECT_EQ(dialogs.Errors().size(), 1u) << "unticking converts nothing";

  ClickBroadcast();  // the socket opens, then the destination port fails to convert
  EXPECT_TRUE(IsOpen(form.Broadcast->Tag));
  // Port is converted before edListen, so this click adds one error about '' although edListen
  // still holds "12a".
  form.Port->SetText("");
  ClickBroadcast();
  EXPECT_EQ(dialogs.Errors(), (std::vector<std::string>{"'12a' is not a valid integer value.",
                                                        "'12a' is not a valid integer value.",
                                                        "'' is not a valid integer value."}));
  EXPECT_EQ(form.Port->Tag, TestPort(0)) << "a failed conversion changes no tag";
}

TEST_F(UdpTab, ClosingTheWindowClosesTheBroadcastingSocketOnly) {
  UsePorts(TestPort(0), TestPort(1));
  ClickActive();
  ClickBroadcast();
  const int broadcaster = form.Broadcast->Tag;
  const int listener = form.UDPTimer->Tag;
  ASSERT_TRUE(IsOpen(broadcaster));
  form.Close();
  EXPECT_FALSE(IsOpen(broadcaster));
  EXPECT_TRUE(IsOpen(listener)) << "the listening socket goes at the network stop";
  // The socket is already closed; with the tag at 0 the fixture's destructor doesn't close that
  // number a second time. The listener's tag stays, so the destructor releases it.
  form.Broadcast->Tag = 0;
}

}  // namespace
}  // namespace telwire
