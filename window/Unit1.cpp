#include "Unit1.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "PaneTranscript.h"
#include "ServerField.h"
#include "telwire/CommandDialogue.h"
#include "telwire/Conversion.h"
#include "telwire/Exception.h"
#include "telwire/FtpSock.h"
#include "telwire/HttpSock.h"
#include "telwire/Memory.h"
#include "telwire/PopSock.h"
#include "telwire/SmtpSock.h"
#include "telwire/Transcript.h"
#include "telwire/UntypedFile.h"
#include "telwire/telwire.h"
#include "telwire/widgets/Interaction.h"
#include "telwire/widgets/Screen.h"

namespace telwire {

TForm1* Form1 = nullptr;

namespace {

// The window's pieces, each made, placed and set up in one call.

TLabel* MakeLabel(TComponent* owner, TControl* parent, int left, int top, int width, int height,
                  const std::string& caption) {
  auto* label = new TLabel(owner);
  label->SetParent(parent);
  label->SetBounds(left, top, width, height);
  label->SetCaption(caption);
  return label;
}

TEdit* MakeEdit(TComponent* owner, TControl* parent, int left, int top, int width, int height,
                const std::string& text, int tabOrder) {
  auto* edit = new TEdit(owner);
  edit->SetParent(parent);
  edit->SetBounds(left, top, width, height);
  edit->SetText(text);
  edit->SetTabOrder(tabOrder);
  return edit;
}

TMemo* MakeMemo(TComponent* owner, TControl* parent, int left, int top, int width, int height,
                int tabOrder) {
  auto* memo = new TMemo(owner);
  memo->SetParent(parent);
  memo->SetBounds(left, top, width, height);
  memo->SetTabOrder(tabOrder);
  return memo;
}

TButton* MakeButton(TComponent* owner, TControl* parent, int left, int top, int width, int height,
                    const std::string& caption, int tabOrder, TNotifyEvent onClick) {
  auto* button = new TButton(owner);
  button->SetParent(parent);
  button->SetBounds(left, top, width, height);
  button->SetCaption(caption);
  button->SetTabOrder(tabOrder);
  button->OnClick = std::move(onClick);
  return button;
}

TBevel* MakeBevel(TComponent* owner, TControl* parent, int left, int top, int width, int height) {
  auto* bevel = new TBevel(owner);
  bevel->SetParent(parent);
  bevel->SetBounds(left, top, width, height);
  return bevel;
}

TTabSheet* MakePage(TComponent* owner, TPageControl* pageControl, const std::string& caption) {
  auto* page = new TTabSheet(owner);
  page->SetPageControl(pageControl);
  page->SetCaption(caption);
  return page;
}

// Both mailbox fields start with this machine's own mailbox.
const char* const kDemoMailbox = "Telwire Demo <demo@localhost>";

// A logged-in client session, owned by the handler that logged in: it ends (SmtpClose, FtpQuit,
// PopQuit) when the handler leaves, by whatever way. An error of the ending itself is
// swallowed: the error that ended the work is the one shown.
class Session {
 public:
  explicit Session(void (*end)()) : end_(end) {}
  ~Session() {
    try {
      end_();
    } catch (...) {
    }
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

 private:
  void (*end_)();
};

// An FTP data connection, owned from the start of its transfer until FtpFinishTransfer takes
// (and closes) it. A handler that leaves before closes it at once: the rest of the file is
// never waited for.
class DataConnection {
 public:
  explicit DataConnection(SocketHandle socket) : socket_(socket) {}
  ~DataConnection() {
    if (socket_ >= 0) closesocket(socket_);
  }
  DataConnection(const DataConnection&) = delete;
  DataConnection& operator=(const DataConnection&) = delete;

  SocketHandle Socket() const { return socket_; }
  /// Hands the connection to FtpFinishTransfer; true when the server reports the transfer done.
  bool Finish() { return FtpFinishTransfer(std::exchange(socket_, -1)); }

 private:
  SocketHandle socket_;
};

// The local file of a download. It is written under a name of its own beside the chosen one
// and put in that one's place only once the whole file has come, so that a failed transfer
// leaves an existing file as it was and nothing half-written behind. (A device or a FIFO
// chosen is written in place: it has no content to keep.)
class DownloadFile {
 public:
  explicit DownloadFile(const std::string& name) : name_(name) {
    beside_ = CreateReplacement(file_, name);
  }
  ~DownloadFile() {
    if (!beside_ || placed_) return;
    try {
      EraseFile(file_);
    } catch (...) {
      // The error that ended the transfer is the one to show.
    }
  }
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;

  void Write(const char* bytes, int count) { BlockWrite(file_, bytes, count); }
  void Close() { CloseFile(file_); }
  /// Puts the closed, complete file in the place of the chosen one.
  void PutInPlace() {
    if (beside_) RenameFile(file_, name_);
    placed_ = true;
  }

 private:
  UntypedFile file_;
  std::string name_;
  bool beside_ = false;
  bool placed_ = false;
};

// The whole content of a local file to upload.
struct FileContent {
  MemoryBlock bytes;
  std::int64_t size = 0;
};

// Reads a local file whole and closes it. Only an ordinary file on disk is taken: a FIFO or a
// device would hold the window without end, and a kernel file (/proc) would go out empty.
FileContent ReadWholeFile(const std::string& name) {
  UntypedFile file;
  AssignFile(file, name);
  OpenExisting(file);
  if (!IsRegularFile(file)) throw Exception("Only an ordinary file on disk can be uploaded");
  FileContent content;
  content.size = FileSize(file);
  content.bytes = GetMem(content.size);
  BlockRead(file, content.bytes.get(), content.size);
  CloseFile(file);
  return content;
}

// Hands the whole buffer to the data connection. A send may take fewer bytes than offered: the
// rest follows, so the file goes whole.
void SendWhole(SocketHandle data, const char* bytes, std::int64_t size) {
  constexpr std::int64_t kLargestSend = 1 << 30;
  for (std::int64_t sent = 0; sent < size;) {
    const int piece = static_cast<int>(std::min(size - sent, kLargestSend));
    const int taken = telwire::send(data, bytes + sent, piece, 0);
    if (taken <= 0) {
      // A server that stopped reading stalled the send: that is no break.
      const std::string stalled = SendStallText(data);
      if (!stalled.empty()) throw Exception(stalled + " (after " + IntToStr(sent) + " bytes)");
      throw Exception("The data connection broke off after " + IntToStr(sent) + " bytes");
    }
    sent += taken;
  }
}

// Copies what arrives on the data connection into the file until the server closes it: at most
// 1024 bytes a receive, each piece written at once.
void ReceiveWhole(SocketHandle data, DownloadFile& file) {
  constexpr int kPieceSize = 1024;
  char buffer[kPieceSize];
  for (;;) {
    const int waiting = PendingBytes(data);
    if (waiting < 0) return;  // the server closed the data connection: the file is whole
    if (waiting == 0) {
      // Sleep until the next piece arrives, and give up on a server that stays silent.
      if (!WaitReadable(data, SocketTimeLimits().wait))
        throw Exception("The data connection timed out");
      continue;
    }
    const int received = telwire::recv(data, buffer, std::min(waiting, kPieceSize), 0);
    if (received <= 0) return;
    file.Write(buffer, received);
  }
}

// The height of the dialogue pane: some fifteen rows of the transcript.
constexpr int kDialoguePaneHeight = 240;

// The FTP and POP3 tabs take their user from their own fields.
void RefuseUserInField(const ServerField& server, const std::string& field) {
  if (!server.user.empty())
    throw Exception("The user goes in the " + field + " field, not before the server's name");
}

// The SMTP tab's connect: a user named in the field logs in over TLS only, so plain SMTP with
// a user insists on STARTTLS.
SocketHandle ConnectSmtp(const ServerField& server) {
  if (server.secure) return SmtpConnectSecure(server.host, SmtpSecurity::kImplicitTls);
  if (!server.user.empty()) return SmtpConnectSecure(server.host, SmtpSecurity::kStartTls);
  return SmtpConnect(server.host);
}

SocketHandle ConnectFtp(const ServerField& server, const std::string& user,
                        const std::string& password) {
  if (server.secure) return FtpConnectSecure(server.host, user, password);
  return FtpConnect(server.host, user, password);
}

SocketHandle ConnectPop(const ServerField& server, const std::string& user,
                        const std::string& password) {
  if (server.secure)
    return PopConnectSecure(server.host, user, password, PopSecurity::kImplicitTls);
  return PopConnect(server.host, user, password);
}

}  // namespace

TForm1::TForm1(TComponent* owner) : TForm(owner) {
  SetPosition(198, 176);
  SetClientSize(428, 279);
  SetCaption("Telwire components - by the Telwire developers");
  OnClose = [this](TObject* sender, TCloseAction& action) { FormClose(sender, action); };

  PageControl1 = new TPageControl(this);
  PageControl1->SetParent(this);
  PageControl1->SetAlign(alClient);
  PageControl1->SetTabOrder(0);
  CreateHttpPage();
  CreateSmtpPage();
  CreateFtpPage();
  CreateUdpPage();
  CreatePop3Page();
  PageControl1->SetActivePage(TabSheet1);
  CreateDialoguePane();
}

void TForm1::CreateHttpPage() {
  TabSheet1 = MakePage(this, PageControl1, "HTTP");
  Label1 = MakeLabel(this, TabSheet1, 8, 10, 17, 13, "url :");
  Memo1 = MakeMemo(this, TabSheet1, 8, 32, 401, 197, 0);
  edURL = MakeEdit(this, TabSheet1, 32, 8, 329, 21, "http://127.0.0.1/", 1);
  GET = MakeButton(this, TabSheet1, 368, 8, 41, 21, "GET", 2,
                   [this](TObject* sender) { GETClick(sender); });
}

void TForm1::CreateSmtpPage() {
  TabSheet2 = MakePage(this, PageControl1, "SMTP");
  Label2 = MakeLabel(this, TabSheet2, 8, 34, 23, 13, "From");
  Label3 = MakeLabel(this, TabSheet2, 8, 58, 13, 13, "To");
  Label4 = MakeLabel(this, TabSheet2, 8, 82, 36, 13, "Subject");
  Label5 = MakeLabel(this, TabSheet2, 8, 10, 31, 13, "Server");
  edSMTP = MakeEdit(this, TabSheet2, 72, 8, 257, 21, "localhost", 0);
  edFROM = MakeEdit(this, TabSheet2, 72, 32, 257, 21, kDemoMailbox, 1);
  edTO = MakeEdit(this, TabSheet2, 72, 56, 257, 21, kDemoMailbox, 2);
  edSUBJECT = MakeEdit(this, TabSheet2, 72, 80, 257, 21, "Telwire sample", 3);
  edBODY = MakeMemo(this, TabSheet2, 8, 104, 401, 129, 4);
  edBODY->Lines().Add("Sample SMTP Message");
  SendMail = MakeButton(this, TabSheet2, 344, 8, 65, 25, "SendMail", 5,
                        [this](TObject* sender) { SendMailClick(sender); });
}

void TForm1::CreateFtpPage() {
  TabSheet3 = MakePage(this, PageControl1, "FTP");
  Label6 = MakeLabel(this, TabSheet3, 16, 18, 31, 13, "Server");
  Label7 = MakeLabel(this, TabSheet3, 16, 116, 16, 13, "File");
  Label8 = MakeLabel(this, TabSheet3, 16, 50, 22, 13, "User");
  Label9 = MakeLabel(this, TabSheet3, 16, 82, 46, 13, "Password");
  edHost = MakeEdit(this, TabSheet3, 72, 16, 121, 21, "127.0.0.1", 0);
  edFile = MakeEdit(this, TabSheet3, 72, 112, 121, 21, "msg.htm", 1);
  Upload = MakeButton(this, TabSheet3, 16, 144, 75, 25, "Upload", 2,
                      [this](TObject* sender) { UploadClick(sender); });
  Download = MakeButton(this, TabSheet3, 104, 144, 75, 25, "Download", 3,
                        [this](TObject* sender) { DownloadClick(sender); });
  edUser = MakeEdit(this, TabSheet3, 72, 48, 121, 21, "demouser", 4);
  edPass = MakeEdit(this, TabSheet3, 72, 80, 121, 21, "", 5);
  edPass->SetPasswordChar('*');
  OpenDialog1 = new TOpenDialog(this);
  SaveDialog1 = new TSaveDialog(this);
}

void TForm1::CreateUdpPage() {
  TabSheet4 = MakePage(this, PageControl1, "UDP");
  Bevel2 = MakeBevel(this, TabSheet4, 16, 88, 257, 65);
  Label10 = MakeLabel(this, TabSheet4, 24, 18, 19, 13, "Port");
  Label11 = MakeLabel(this, TabSheet4, 24, 50, 21, 13, "Text");
  Label12 = MakeLabel(this, TabSheet4, 24, 128, 28, 13, "Listen");
  Listen = MakeLabel(this, TabSheet4, 64, 128, 121, 13, "(nothing)");
  Listen->SetAutoSize(false);
  Listen->SetBounds(64, 128, 121, 13);
  Listen->SetColor(clGray);
  Label13 = MakeLabel(this, TabSheet4, 24, 98, 19, 13, "Port");
  Bevel1 = MakeBevel(this, TabSheet4, 16, 8, 257, 73);
  Port = MakeEdit(this, TabSheet4, 64, 16, 121, 21, "1024", 0);
  edBroadcast = MakeEdit(this, TabSheet4, 64, 48, 121, 21, "Hello there !", 1);
  Broadcast = MakeButton(this, TabSheet4, 192, 48, 75, 21, "Broadcast", 2,
                         [this](TObject* sender) { BroadcastClick(sender); });
  Active = new TCheckBox(this);
  Active->SetParent(TabSheet4);
  Active->SetBounds(192, 126, 73, 17);
  Active->SetCaption("Active");
  Active->SetTabOrder(3);
  Active->OnClick = [this](TObject* sender) { ActiveClick(sender); };
  edListen = MakeEdit(this, TabSheet4, 64, 96, 121, 21, "1025", 4);
  UDPTimer = new TTimer(this);
  UDPTimer->SetEnabled(false);
  UDPTimer->SetInterval(1000);
  UDPTimer->OnTimer = [this](TObject* sender) { UDPTimerTimer(sender); };
}

void TForm1::CreatePop3Page() {
  TabSheet5 = MakePage(this, PageControl1, "POP3");
  Label14 = MakeLabel(this, TabSheet5, 16, 18, 31, 13, "Server");
  Label15 = MakeLabel(this, TabSheet5, 16, 50, 22, 13, "User");
  Label16 = MakeLabel(this, TabSheet5, 16, 82, 46, 13, "Password");
  Label17 = new TLabel(this);
  Label17->SetParent(TabSheet5);
  Label17->SetWordWrap(true);
  Label17->SetFont(TFont{.Name = "MS Sans Serif", .Height = -11, .Color = clRed, .Bold = true});
  Label17->SetBounds(216, 48, 176, 39);
  Label17->SetCaption("For MIME mail and news,\nuse a separate decoder:\nietf.org/rfc/rfc2045.txt");
  lbMailCount = MakeLabel(this, TabSheet5, 304, 24, 32, 13, "0 mails");
  popHOST = MakeEdit(this, TabSheet5, 72, 16, 121, 21, "localhost", 0);
  popUSER = MakeEdit(this, TabSheet5, 72, 48, 121, 21, "demouser", 1);
  popPASS = MakeEdit(this, TabSheet5, 72, 80, 121, 21, "", 2);
  popPASS->SetPasswordChar('*');
  ReadMail = MakeButton(this, TabSheet5, 216, 16, 75, 25, "ReadMail", 3,
                        [this](TObject* sender) { ReadMailClick(sender); });
  mmMail = MakeMemo(this, TabSheet5, 16, 112, 385, 129, 4);
  mmMail->SetFont(TFont{.Name = "Fixedsys", .Height = -11, .Color = clBlack});
  mmMail->SetWordWrap(false);
  mmMail->Lines().Add("mmMail");
}

// Closed at start, so the window opens as designed; open, it takes a strip below the tabs.
void TForm1::CreateDialoguePane() {
  DialoguePane = new TLineView(this);
  DialoguePane->SetVisible(false);
  DialoguePane->SetParent(this);
  DialoguePane->SetBounds(0, ClientHeight(), ClientWidth(), kDialoguePaneHeight);
  DialoguePane->SetAlign(alBottom);
  Dialogue = new TCheckBox(this);
  Dialogue->SetParent(PageControl1);
  Dialogue->SetCaption("Dialogue");
  Dialogue->OnClick = [this](TObject* sender) { DialogueClick(sender); };
  PageControl1->SetCornerControl(Dialogue);
}

void TForm1::DialogueClick(TObject*) {
  const bool open = Dialogue->Checked();
  if (open == DialoguePane->Visible()) return;
  // The page control keeps its size: the window grows or shrinks by the pane.
  const int height = DialoguePane->Height();
  DialoguePane->SetVisible(open);
  SetClientSize(ClientWidth(), ClientHeight() + (open ? height : -height));
}

void TForm1::TellDatagram(const std::string& line) {
  if (DialoguePane->Tag != kDatagramLines) {
    DialoguePane->Clear();
    DialoguePane->Tag = kDatagramLines;
  }
  DialoguePane->Add(line, "", TLineStyle::Event);
}

// ---------------------------------------------------------------------------------------------
// HTTP tab

std::string TForm1::ExtractURLHost() {
  std::string url = edURL->Text();
  const std::size_t slashes = url.find("//");
  if (slashes != std::string::npos) url.erase(0, slashes + 2);
  const std::size_t slash = url.find('/');
  if (slash != std::string::npos) url.erase(slash);
  return url;
}

std::string TForm1::ExtractURLPath() {
  std::string url = edURL->Text();
  // One character past the slashes goes too: the host's first, which can never be the "/".
  const std::size_t slashes = url.find("//");
  if (slashes != std::string::npos) url.erase(0, slashes + 3);
  const std::size_t slash = url.find('/');
  if (slash == std::string::npos) return "/";
  return url.substr(slash);
}

void TForm1::GETClick(TObject*) {
  HourGlassCursor busy;
  const PaneTranscript transcript(*DialoguePane, TranscriptProtocol::Http);
  std::string header;
  std::string body;
  const std::string path = ExtractURLPath();
  const std::string host = ExtractURLHost();
  // An https URL is fetched over verified TLS, and a failure shows why; any other stays plain.
  if (NamesScheme(edURL->Text(), "https")) {
    if (!FetchSecurePage(host, path, header, body)) throw Exception(HttpLastFailure());
  } else {
    FetchPage(host, path, header, body);
  }
  // Header and body come without line ends: "[body]" follows the header directly, and its two
  // CRs become one empty line in the memo.
  Memo1->Lines().SetText("[header]\r\n" + header + "[body]\r\r" + body);
}

// ---------------------------------------------------------------------------------------------
// SMTP tab

void TForm1::SendMailClick(TObject*) {
  const ServerField server = ReadServerField(edSMTP->Text(), "smtp", "smtps");
  // Asked before the hourglass shows, and before anything is connected: no server waits on it.
  std::string password;
  if (!server.user.empty() &&
      !InputPassword("Password of " + server.user + " on " + server.host + ":", password)) {
    return;
  }
  HourGlassCursor busy;
  const PaneTranscript transcript(*DialoguePane, TranscriptProtocol::Smtp);
  // A failed connect has closed its connection already.
  if (ConnectSmtp(server) < 0) throw Exception(SmtpLastReply());
  const Session session(SmtpClose);
  if (!server.user.empty() && !SmtpAuthenticate(server.user, password))
    throw Exception(SmtpLastReply());
  if (!SmtpMailFrom(edFROM->Text())) throw Exception(SmtpLastReply());
  if (!SmtpRcptTo(edTO->Text())) throw Exception(SmtpLastReply());
  if (!SmtpSendMessage(edFROM->Text(), edTO->Text(), edSUBJECT->Text(), edBODY->Lines().Text()))
    throw Exception(SmtpLastReply());
}

// ---------------------------------------------------------------------------------------------
// FTP tab

void TForm1::UploadClick(TObject*) {
  HourGlassCursor busy;
  if (!OpenDialog1->Execute()) return;
  // The file is read whole, and closed, before any connection is made.
  const FileContent content = ReadWholeFile(OpenDialog1->FileName);
  const ServerField server = ReadServerField(edHost->Text(), "ftp", "ftps");
  RefuseUserInField(server, "User");
  const PaneTranscript transcript(*DialoguePane, TranscriptProtocol::Ftp);
  if (ConnectFtp(server, edUser->Text(), edPass->Text()) < 0) throw Exception(FtpLastReply());
  const Session session(FtpQuit);
  const SocketHandle store = FtpStartStore(edFile->Text());
  if (store < 0) throw Exception(FtpLastReply());
  DataConnection data(store);
  SendWhole(data.Socket(), content.bytes.get(), content.size);
  if (!data.Finish()) throw Exception(FtpLastReply());
}

void TForm1::DownloadClick(TObject*) {
  HourGlassCursor busy;
  SaveDialog1->FileName = edFile->Text();
  if (!SaveDialog1->Execute()) return;
  const ServerField server = ReadServerField(edHost->Text(), "ftp", "ftps");
  RefuseUserInField(server, "User");
  const PaneTranscript transcript(*DialoguePane, TranscriptProtocol::Ftp);
  if (ConnectFtp(server, edUser->Text(), edPass->Text()) < 0) throw Exception(FtpLastReply());
  const Session session(FtpQuit);
  const SocketHandle retrieval = FtpStartRetrieve(edFile->Text());
  if (retrieval < 0) throw Exception(FtpLastReply());
  DataConnection data(retrieval);
  // Created only now, so that a refused retrieval touches nothing local.
  DownloadFile file(SaveDialog1->FileName);
  ReceiveWhole(data.Socket(), file);
  file.Close();
  if (!data.Finish()) throw Exception(FtpLastReply());
  file.PutInPlace();
}

// ---------------------------------------------------------------------------------------------
// UDP tab: the state between events lives in four tags. Port: the port the broadcasting socket
// was opened for; Broadcast: that socket (0 none, -1 failed); Active: the listening port;
// UDPTimer: the listening socket (0 none, -1 failed).

void TForm1::BroadcastClick(TObject*) {
  const int port = StrToInt(Port->Text());
  if (port != Port->Tag) {
    if (Broadcast->Tag > 0) {
      closesocket(Broadcast->Tag);
      Broadcast->Tag = 0;
    }
    Port->Tag = port;
  }
  if (Broadcast->Tag <= 0) Broadcast->Tag = OpenDatagramSocket(static_cast<telwire::Port>(port));
  if (Broadcast->Tag < 0) {
    ShowMessage("can't open socket :(");
    return;  // the -1 stays: the next click tries again
  }
  const int destination = StrToInt(edListen->Text());
  const std::string text = edBroadcast->Text();
  const int sent = BroadcastDatagram(Broadcast->Tag, static_cast<telwire::Port>(destination), text);
  TellDatagram("* broadcast from port " + IntToStr(port & 0xFFFF) + " to 255.255.255.255:" +
               IntToStr(destination & 0xFFFF) + ": \"" + VisibleBytes(text) + "\", " +
               (sent < 0 ? "not sent" : IntToStr(static_cast<int>(text.size())) + " bytes"));
}

void TForm1::ActiveClick(TObject*) {
  if (Active->Checked()) {
    Active->Tag = StrToInt(edListen->Text());
    UDPTimer->Tag = OpenDatagramSocket(static_cast<telwire::Port>(Active->Tag));
    if (UDPTimer->Tag < 0) {
      ShowMessage("Can't open socket :(");
      Active->SetChecked(false);  // runs this handler again, in its unticked branch
    } else {
      UDPTimer->SetEnabled(true);
      edListen->SetEnabled(false);
      TellDatagram("* listening on port " + IntToStr(Active->Tag & 0xFFFF) +
                   ", a datagram taken each second");
    }
  } else {
    UDPTimer->SetEnabled(false);
    if (UDPTimer->Tag > 0) {
      closesocket(UDPTimer->Tag);
      UDPTimer->Tag = 0;
      TellDatagram("* listening ended");
    }
    edListen->SetEnabled(true);
  }
}

void TForm1::UDPTimerTimer(TObject*) {
  // Only a datagram already waiting is taken, so the receive never blocks the window. Any
  // datagram counts, an empty one too: Linux tells only the size of the next one, and an empty
  // one that was never taken would hide all those behind it.
  if (PollReadable(UDPTimer->Tag)) {
    std::string text;
    ReceiveDatagram(UDPTimer->Tag, text);
    Listen->SetCaption(text);
    TellDatagram("* heard on port " + IntToStr(Active->Tag & 0xFFFF) + ": \"" + VisibleBytes(text) +
                 "\", " + IntToStr(static_cast<int>(text.size())) + " bytes");
  }
}

void TForm1::FormClose(TObject*, TCloseAction&) {
  // The listening socket goes when the network stops.
  if (Broadcast->Tag > 0) closesocket(Broadcast->Tag);
}

// ---------------------------------------------------------------------------------------------
// POP3 tab

void TForm1::ReadMailClick(TObject*) {
  HourGlassCursor busy;
  const ServerField server = ReadServerField(popHOST->Text(), "pop3", "pop3s");
  RefuseUserInField(server, "User");
  const PaneTranscript transcript(*DialoguePane, TranscriptProtocol::Pop3);
  if (ConnectPop(server, popUSER->Text(), popPASS->Text()) < 0) throw Exception(PopLastReply());
  // Logged in: the logout runs on every way out, so no session is left open on the server.
  const Session session(PopQuit);
  const std::int32_t count = PopMessageCount();
  lbMailCount->SetCaption(IntToStr(count) + " mail(s)");
  // The message's CR LF line ends make the memo's lines; nothing else is converted.
  if (count > 0) mmMail->SetText(PopRetrieve(1));
}

}  // namespace telwire
