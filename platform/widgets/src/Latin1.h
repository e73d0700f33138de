#pragma once
// Texts cross into Qt and back as Latin-1, which keeps every byte (NUL included).

#include <QString>
#include <string>

namespace telwire {

inline QString ToQString(const std::string& text) {
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

inline std::string FromQString(const QString& text) {
  const QByteArray bytes = text.toLatin1();
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

}  // namespace telwire
