#include "telwire/MailSubmission.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>

#include "smtp/MailData.h"
#include "smtp/MailPath.h"
#include "smtp/MessageHeader.h"
#include "smtp/MessageStream.h"
#include "smtp/SmtpAuth.h"
#include "smtp/SmtpEnvelope.h"
#include "smtp/SmtpHello.h"
#include "telwire/CommandDialogue.h"
#include "telwire/SmtpSock.h"

namespace telwire {
namespace {

// From the greeting to a session ready for MAIL FROM: hello, TLS, credentials.
Outcome StartSession(CommandDialogue& server, const ServerAddress& address,
                     const SubmissionSettings& settings, std::vector<std::string>& lines) {
  Outcome step = OpenServerDialogue(server, address, settings.tls, kPositiveCompletion,
                                    SmtpTimeLimits().greeting);
  if (!step) return step;
  const bool upgrade = address.security == Security::Upgrade;
  const bool needLines = upgrade || !settings.user.empty();
  step = smtp::SayHello(server, settings.clientDomain, needLines, lines);
  if (step && upgrade) {
    // Asked for TLS, the client never goes on without it.
    if (!smtp::Offers(lines, smtp::kStartTls))
      return Failed(OutcomeKind::UpgradeRefused, smtp::kStartTlsNotOffered);
    step = UpgradeServerDialogue(server, smtp::kStartTls, kPositiveCompletion, settings.tls);
    // RFC 3207 4.2: what the server said before TLS is forgotten; it is asked again.
    if (step) step = smtp::SayHello(server, settings.clientDomain, needLines, lines);
  }
  if (step && !settings.user.empty()) {
    step = smtp::Authenticate(server, lines, settings.login, settings.user, settings.password);
    if (settings.credentialsUsed) settings.credentialsUsed();
  }
  return step;
}

// A mailbox of the envelope: one line, whose address makes one path and nothing more.
Outcome CheckPath(const std::string& mailbox, const std::string& field, bool nullAllowed) {
  Outcome check = CheckLineField(mailbox, field);
  if (check && !IsOnePath(mailbox, nullAllowed))
    return Failed(OutcomeKind::BadInput,
                  "The " + field + " is not one mailbox address (RFC 5321 4.1.2)");
  return check;
}

Outcome CheckEnvelope(const MailEnvelope& envelope, const SubmissionSettings& settings) {
  if (envelope.recipients.empty()) return Failed(OutcomeKind::BadInput, "No recipient was given");
  Outcome check = CheckPath(envelope.sender, "sender", true);
  for (const std::string& recipient : envelope.recipients)
    if (check) check = CheckPath(recipient, "recipient " + recipient, false);
  if (check) check = CheckLineField(settings.clientDomain, "client domain");
  if (check) check = CheckLineField(settings.user, "user name");
  if (check) check = CheckLineField(settings.password, "password");
  return check;
}

// RCPT TO for every recipient, each judged: the refused are noted, a failed connection ends
// the envelope.
Outcome NameRecipients(CommandDialogue& server, const MailEnvelope& envelope,
                       Submission& submission, std::size_t& accepted) {
  accepted = 0;
  for (const std::string& recipient : envelope.recipients) {
    Outcome rcpt = smtp::NameRecipient(server, recipient);
    if (rcpt) {
      ++accepted;
    } else if (rcpt.kind == OutcomeKind::RefusedByServer) {
      submission.refused.push_back({recipient, rcpt.serverReply, rcpt.replyCode});
    } else {
      return rcpt;
    }
  }
  if (accepted > 0) return Succeeded();
  const RefusedRecipient& last = submission.refused.back();
  return Failed(OutcomeKind::RefusedByServer, "The server refused every recipient",
                last.serverReply, last.replyCode);
}

// The outcome of a mail the server took: Ok, unless some recipients were refused.
Outcome Taken(const Submission& submission, Outcome taken) {
  if (submission.refused.empty()) return taken;
  const RefusedRecipient& first = submission.refused.front();
  return Failed(OutcomeKind::RefusedByServer,
                "The server refused " + std::to_string(submission.refused.size()) + " of " +
                    std::to_string(submission.refused.size() + submission.accepted) +
                    " recipients; the mail went to the others",
                first.serverReply, first.replyCode);
}

// What goes after the envelope's checks and EHLO, chosen by what the server offers: the
// parameters of MAIL and the message's source.
using MessagePlan = std::function<Outcome(const std::vector<std::string>& offers,
                                          std::string& mailParameters, ByteSource& message)>;

// RFC 6531 3.4: an address beyond ASCII goes only to a server that offers SMTPUTF8, with the
// parameter on MAIL.
Outcome Utf8Parameter(const MailEnvelope& envelope, const std::vector<std::string>& offers,
                      std::string& mailParameters) {
  std::vector<std::string> addresses = envelope.recipients;
  addresses.insert(addresses.begin(), envelope.sender);
  for (const std::string& address : addresses) {
    if (!HasEightBitBytes(MailPath(address))) continue;
    if (!smtp::Offers(offers, "SMTPUTF8"))
      return Failed(OutcomeKind::BadInput, "The address " + address +
                                               " is beyond ASCII and the server does not offer "
                                               "SMTPUTF8 (RFC 6531)");
    mailParameters += " SMTPUTF8";
    break;
  }
  return Succeeded();
}

Submission Submit(const ServerAddress& address, const MailEnvelope& envelope,
                  const SubmissionSettings& settings, const MessagePlan& plan) {
  Submission submission;
  submission.outcome = CheckEnvelope(envelope, settings);
  if (!submission.outcome) return submission;
  CommandDialogue server{ReplyRule::Smtp};
  std::vector<std::string> offers;
  Outcome step = StartSession(server, address, settings, offers);
  std::string parameters;
  ByteSource message;
  if (step) step = Utf8Parameter(envelope, offers, parameters);
  if (step) step = plan(offers, parameters, message);
  if (step) step = smtp::NameSender(server, envelope.sender, parameters);
  std::size_t accepted = 0;
  if (step) step = NameRecipients(server, envelope, submission, accepted);
  if (step) step = smtp::StartData(server);
  if (step) step = smtp::SendData(server, message);
  // A mail cut short is never finished, and a failed TLS carries nothing more: the connection
  // ends without QUIT.
  if (!step && step.kind != OutcomeKind::RefusedByServer && step.kind != OutcomeKind::BadInput)
    DropServerDialogue(server);
  if (step) {
    submission.accepted = accepted;
    step = Taken(submission, std::move(step));
  }
  // QUIT ends every session that is still open (RFC 5321 4.1.1.10); its reply is not judged.
  EndServerDialogue(server, "QUIT", kPositiveCompletion);
  submission.outcome = std::move(step);
  return submission;
}

}  // namespace

Submission SubmitMail(const ServerAddress& address, const MailEnvelope& envelope,
                      const ByteSource& message, const SubmissionSettings& settings) {
  return Submit(address, envelope, settings,
                [&message](const std::vector<std::string>&, std::string&, ByteSource& source) {
                  source = message;
                  return Succeeded();
                });
}

Submission SubmitMail(const ServerAddress& address, const MailEnvelope& envelope,
                      std::string_view message, const SubmissionSettings& settings) {
  const ByteSource pieces = [&](char* buffer, std::size_t capacity) -> std::ptrdiff_t {
    const std::size_t n = std::min(capacity, message.size());
    std::copy_n(message.data(), n, buffer);
    message.remove_prefix(n);
    return static_cast<std::ptrdiff_t>(n);
  };
  return SubmitMail(address, envelope, pieces, settings);
}

namespace {

// The transfer encoding of a text part: as it is when it is ASCII in short lines, or 8-bit
// where the server takes 8-bit data (RFC 6152); quoted-printable otherwise.
const char* TextEncoding(const TextSurvey& survey, bool eightBitData) {
  if (survey.needsEncoding || (survey.eightBit && !eightBitData)) return "quoted-printable";
  return survey.eightBit ? "8bit" : "7bit";
}

void AddTextPart(MessageStream& stream, const PartOpener& part, const char* type,
                 const char* encoding) {
  stream.AddText(std::string("Content-Type: ") + type + "; charset=UTF-8\r\n" +
                 "Content-Transfer-Encoding: " + encoding + "\r\n\r\n");
  const bool quoted = std::string_view(encoding) == "quoted-printable";
  if (part) stream.AddPart(part, quoted ? PartEncoding::QuotedPrintable : PartEncoding::AsItIs);
}

// The text, or the text and its HTML form as alternatives (RFC 2046 5.1.4).
void AddBody(MessageStream& stream, const MailContent& content, const char* textEncoding,
             const char* htmlEncoding) {
  if (!content.html) return AddTextPart(stream, content.text, "text/plain", textEncoding);
  const std::string boundary = NewBoundary();
  stream.AddText("Content-Type: multipart/alternative;\r\n boundary=\"" + boundary +
                 "\"\r\n\r\n--" + boundary + "\r\n");
  AddTextPart(stream, content.text, "text/plain", textEncoding);
  stream.AddText("\r\n--" + boundary + "\r\n");
  AddTextPart(stream, content.html, "text/html", htmlEncoding);
  stream.AddText("\r\n--" + boundary + "--\r\n");
}

void AddAttachment(MessageStream& stream, const MailAttachment& attachment) {
  const std::string type =
      attachment.contentType.empty() ? ContentTypeOf(attachment.fileName) : attachment.contentType;
  stream.AddText("Content-Type: " + type + "\r\n" + DispositionField(attachment.fileName) +
                 "Content-Transfer-Encoding: base64\r\n\r\n");
  stream.AddPart(attachment.bytes, PartEncoding::Base64);
}

}  // namespace

Submission SubmitMail(const ServerAddress& address, const MailEnvelope& envelope,
                      const MailContent& content, const SubmissionSettings& settings) {
  Submission failed;
  std::string header;
  failed.outcome = WriteHeaderFields(content.fields, header);
  for (const MailAttachment& attachment : content.attachments) {
    if (failed.outcome && !attachment.bytes)
      failed.outcome = Failed(OutcomeKind::BadInput, "An attachment has no bytes to read");
    if (failed.outcome &&
        CheckLineField(attachment.contentType, "content type").kind != OutcomeKind::Ok)
      failed.outcome = CheckLineField(attachment.contentType, "content type");
  }
  // The texts are read once before the server is reached, to choose their encodings.
  TextSurvey text, html;
  if (failed.outcome && (!SurveyText(content.text, text) || !SurveyText(content.html, html)))
    failed.outcome = Failed(OutcomeKind::LocalFile, "The text of the mail could not be read");
  if (!failed.outcome) return failed;
  auto stream = std::make_shared<MessageStream>();
  return Submit(
      address, envelope, settings,
      [&](const std::vector<std::string>& offers, std::string& parameters, ByteSource& message) {
        const bool eightBitData = smtp::Offers(offers, "8BITMIME");
        const char* textEncoding = TextEncoding(text, eightBitData);
        const char* htmlEncoding = TextEncoding(html, eightBitData);
        if (std::string_view(textEncoding) == "8bit" ||
            (content.html && std::string_view(htmlEncoding) == "8bit"))
          parameters += " BODY=8BITMIME";
        stream->AddText(header + "MIME-Version: 1.0\r\n");
        if (content.attachments.empty()) {
          AddBody(*stream, content, textEncoding, htmlEncoding);
        } else {
          const std::string boundary = NewBoundary();
          stream->AddText("Content-Type: multipart/mixed;\r\n boundary=\"" + boundary +
                          "\"\r\n\r\n--" + boundary + "\r\n");
          AddBody(*stream, content, textEncoding, htmlEncoding);
          for (const MailAttachment& attachment : content.attachments) {
            stream->AddText("\r\n--" + boundary + "\r\n");
            AddAttachment(*stream, attachment);
          }
          stream->AddText("\r\n--" + boundary + "--\r\n");
        }
        message = [stream](char* buffer, std::size_t capacity) {
          return stream->Read(buffer, capacity);
        };
        return Succeeded();
      });
}

Outcome ComposeMessage(const MessageFields& fields, std::string_view body, std::string& message) {
  message.clear();
  if (Outcome written = WriteHeaderFields(fields, message); !written) return written;
  // RFC 2045 4, 5, 6: a body of other than ASCII says what it is and that it is 8-bit.
  const bool ascii = std::all_of(body.begin(), body.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) {
    message +=
        "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
        "Content-Transfer-Encoding: 8bit\r\n";
  }
  message += "\r\n";
  message.append(body);
  return Succeeded();
}

std::string MessageDate(std::time_t time) {
  std::tm utc{};
  gmtime_r(&time, &utc);
  // RFC 5322 3.3: day names and month names in English whatever the locale.
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d +0000", days[utc.tm_wday],
                utc.tm_mday, months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                utc.tm_sec);
  return text;
}

}  // namespace telwire
