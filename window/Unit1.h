#pragma once
// The demonstration window: five tabs, one per piece of the socket component set.

#include <string>

#include "telwire/widgets/Application.h"
#include "telwire/widgets/Bevel.h"
#include "telwire/widgets/Button.h"
#include "telwire/widgets/CheckBox.h"
#include "telwire/widgets/Edit.h"
#include "telwire/widgets/FileDialogs.h"
#include "telwire/widgets/Form.h"
#include "telwire/widgets/Label.h"
#include "telwire/widgets/LineView.h"
#include "telwire/widgets/Memo.h"
#include "telwire/widgets/PageControl.h"
#include "telwire/widgets/Timer.h"

namespace telwire {

/// The main window. Its components are owned by the window and destroyed with it.
class TForm1 : public TForm {
 public:
  /// Creates the window with every control in place and its initial settings.
  explicit TForm1(TComponent* owner);

  TPageControl* PageControl1;
  TTabSheet* TabSheet1;
  TTabSheet* TabSheet2;
  TTabSheet* TabSheet3;
  TMemo* Memo1;
  TEdit* edURL;
  TLabel* Label1;
  TButton* GET;
  TLabel* Label2;
  TLabel* Label3;
  TLabel* Label4;
  TLabel* Label5;
  TEdit* edSMTP;
  TEdit* edFROM;
  TEdit* edTO;
  TEdit* edSUBJECT;
  TMemo* edBODY;
  TButton* SendMail;
  TLabel* Label6;
  TEdit* edHost;
  TLabel* Label7;
  TEdit* edFile;
  TButton* Upload;
  TButton* Download;
  TOpenDialog* OpenDialog1;
  TSaveDialog* SaveDialog1;
  TLabel* Label8;
  TEdit* edUser;
  TLabel* Label9;
  TEdit* edPass;
  TTabSheet* TabSheet4;
  TLabel* Label10;
  TEdit* Port;
  TLabel* Label11;
  TEdit* edBroadcast;
  TLabel* Label12;
  TLabel* Listen;
  TButton* Broadcast;
  TCheckBox* Active;
  TTimer* UDPTimer;
  TLabel* Label13;
  TEdit* edListen;
  TBevel* Bevel1;
  TBevel* Bevel2;
  TTabSheet* TabSheet5;
  TLabel* Label14;
  TEdit* popHOST;
  TLabel* Label15;
  TEdit* popUSER;
  TLabel* Label16;
  TEdit* popPASS;
  TButton* ReadMail;
  TMemo* mmMail;
  TLabel* Label17;
  TLabel* lbMailCount;
  /// Opens and closes the dialogue pane; at the right end of the row of tabs.
  TCheckBox* Dialogue;
  /// Below the tabs while open: the transcript of the last operation of any tab.
  TLineView* DialoguePane;

  /// HTTP: fetches the page of edURL and shows header and body in Memo1.
  void GETClick(TObject* sender);
  /// SMTP: sends the mail of the SMTP tab.
  void SendMailClick(TObject* sender);
  /// FTP: stores the local file edFile on the server.
  void UploadClick(TObject* sender);
  /// FTP: fetches the remote file edFile into a local file.
  void DownloadClick(TObject* sender);
  /// UDP: broadcasts edBroadcast's text to the port of edListen.
  void BroadcastClick(TObject* sender);
  /// UDP: starts or stops listening on the port of edListen.
  void ActiveClick(TObject* sender);
  /// UDP: shows one waiting datagram in Listen.
  void UDPTimerTimer(TObject* sender);
  /// Releases the broadcasting socket; the close goes on as proposed.
  void FormClose(TObject* sender, TCloseAction& action);
  /// POP3: shows the number of mails and the first one.
  void ReadMailClick(TObject* sender);
  /// Opens the dialogue pane below the tabs, the window growing by its height, or closes it.
  void DialogueClick(TObject* sender);

  /// The host part of edURL: after the first "//", up to the next "/"; may be empty.
  std::string ExtractURLHost();
  /// The path part of edURL, from the first "/" after the host on; "/" when there is none.
  std::string ExtractURLPath();

 private:
  void CreateHttpPage();
  void CreateSmtpPage();
  void CreateFtpPage();
  void CreateUdpPage();
  void CreatePop3Page();
  void CreateDialoguePane();
  /// Adds a line of the datagram tab to the pane, which gathers them while no other operation
  /// comes between.
  void TellDatagram(const std::string& line);
};

/// The main window, once the application has created it.
extern TForm1* Form1;

}  // namespace telwire
