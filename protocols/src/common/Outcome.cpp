#include "telwire/Outcome.h"

#include <utility>

#include "telwire/FailureText.h"
#include "telwire/Tls.h"

namespace telwire {
namespace {

std::string Named(const ServerAddress& address) {
  const std::string host = IsIPv6Literal(address.host) ? "[" + address.host + "]" : address.host;
  return host + " port " + std::to_string(address.port);
}

}  // namespace

std::string_view OutcomeKindName(OutcomeKind kind) {
  switch (kind) {
    case OutcomeKind::Ok: return "ok";
    case OutcomeKind::BadInput: return "bad input";
    case OutcomeKind::HostNotFound: return "host not found";
    case OutcomeKind::ConnectionRefused: return "connection refused";
    case OutcomeKind::Unreachable: return "unreachable";
    case OutcomeKind::ConnectTimedOut: return "connect timed out";
    case OutcomeKind::NoSecureConnection: return "no secure connection";
    case OutcomeKind::HandshakeFailed: return "TLS handshake failed";
    case OutcomeKind::UpgradeRefused: return "TLS upgrade refused";
    case OutcomeKind::RefusedByServer: return "refused by the server";
    case OutcomeKind::TimedOut: return "timed out";
    case OutcomeKind::TooSlow: return "too slow";
    case OutcomeKind::BrokeOff: return "broke off";
    case OutcomeKind::TooMuch: return "too much";
    case OutcomeKind::BadReply: return "bad reply";
    case OutcomeKind::LocalFile: return "local file";
    case OutcomeKind::BadEncoding: return "bad content coding";
  }
  return "unknown";
}

Outcome Succeeded(std::string serverReply, int replyCode) {
  return Outcome{OutcomeKind::Ok, {}, std::move(serverReply), replyCode};
}

Outcome Failed(OutcomeKind kind, std::string message, std::string serverReply, int replyCode) {
  return Outcome{kind, std::move(message), std::move(serverReply), replyCode};
}

Port UsualPort(Service service, Security security) {
  const bool implicit = security == Security::Implicit;
  switch (service) {
    case Service::Http: return implicit ? 443 : 80;
    case Service::Smtp: return implicit ? 465 : 25;
    case Service::Ftp: return implicit ? 990 : 21;
    case Service::Pop3: return implicit ? 995 : 110;
  }
  return 0;
}

ServerAddress UsualAddress(Service service, std::string host, Security security) {
  return ServerAddress{std::move(host), UsualPort(service, security), security};
}

OutcomeKind KindOfConnectFailure(ConnectFailure failure) {
  switch (failure) {
    case ConnectFailure::None: return OutcomeKind::Ok;
    case ConnectFailure::HostNotFound: return OutcomeKind::HostNotFound;
    case ConnectFailure::Refused: return OutcomeKind::ConnectionRefused;
    case ConnectFailure::Unreachable: return OutcomeKind::Unreachable;
    case ConnectFailure::TimedOut: return OutcomeKind::ConnectTimedOut;
  }
  return OutcomeKind::Unreachable;
}

Outcome ConnectOutcome(const ServerAddress& address) {
  const std::string where = Named(address);
  switch (LastConnectFailure()) {
    case ConnectFailure::HostNotFound:
      return Failed(OutcomeKind::HostNotFound, "The host " + address.host + " was not found");
    case ConnectFailure::Refused:
      return Failed(OutcomeKind::ConnectionRefused, "The connection to " + where + " was refused");
    case ConnectFailure::TimedOut:
      return Failed(OutcomeKind::ConnectTimedOut, "The connection to " + where + " timed out");
    case ConnectFailure::Unreachable:
    case ConnectFailure::None: break;
  }
  return Failed(OutcomeKind::Unreachable, where + " cannot be reached");
}

OutcomeKind KindOfConnectionFailure(ConnectionFailure failure) {
  switch (failure) {
    case ConnectionFailure::None: return OutcomeKind::Ok;
    case ConnectionFailure::TimedOut: return OutcomeKind::TimedOut;
    case ConnectionFailure::TooSlow: return OutcomeKind::TooSlow;
    case ConnectionFailure::Broken: return OutcomeKind::BrokeOff;
  }
  return OutcomeKind::BrokeOff;
}

OutcomeKind KindOfTlsFailure(TlsFailureKind failure) {
  switch (failure) {
    case TlsFailureKind::None: return OutcomeKind::Ok;
    case TlsFailureKind::Certificate: return OutcomeKind::NoSecureConnection;
    case TlsFailureKind::Handshake: return OutcomeKind::HandshakeFailed;
    case TlsFailureKind::TimedOut: return OutcomeKind::TimedOut;
    case TlsFailureKind::Session: return OutcomeKind::BrokeOff;
  }
  return OutcomeKind::HandshakeFailed;
}

Outcome TlsOutcome(SocketHandle socket) {
  const OutcomeKind kind = KindOfTlsFailure(HowTlsFailed(socket));
  const std::string reason = TlsFailure(socket);
  // A start that failed always left its reason; a socket without one still failed to start.
  if (kind == OutcomeKind::Ok || reason.empty())
    return Failed(OutcomeKind::HandshakeFailed, "The TLS handshake failed");
  return Failed(kind, reason);
}

Outcome EndedOutcome(SocketHandle socket, std::string_view what) {
  const std::string doing(what);
  const ConnectionFailure failure = HowConnectionFailed(socket);
  // A server that stopped reading stalled the send: no break, and no silence of its own.
  if (const std::string stall = SendStallText(socket); !stall.empty())
    return Failed(KindOfConnectionFailure(failure), stall + " while " + doing);
  switch (failure) {
    case ConnectionFailure::TimedOut:
      if (HowConnectionStalled(socket) == StalledWait::Rest)
        return Failed(OutcomeKind::TimedOut, "The server did not finish in time while " + doing);
      return Failed(OutcomeKind::TimedOut, "The server sent nothing in time while " + doing);
    case ConnectionFailure::TooSlow:
      return Failed(OutcomeKind::TooSlow, "The transfer was too slow while " + doing);
    case ConnectionFailure::Broken:
    case ConnectionFailure::None: break;
  }
  const std::string tls = TlsFailure(socket);
  if (!tls.empty()) return Failed(OutcomeKind::BrokeOff, tls + " while " + doing);
  return Failed(OutcomeKind::BrokeOff, "The connection broke off while " + doing);
}

}  // namespace telwire
