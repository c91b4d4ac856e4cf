// An event-driven XML parser over a body held in memory: made unstarted, it reports the document's
// elements and text to its delegate when `parse()` runs (on the calling thread).
//
// Safety: no DTD and no external entity is ever loaded (nothing leaves the process), and the text that
// internal entities expand to is bounded; a document that expands beyond the bound fails to parse.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

namespace httpclient {

inline constexpr const char* NSXMLParserErrorDomain = "NSXMLParserErrorDomain";

class XMLParser;

// Every callback has a default that does nothing.
class XMLParserDelegate {
 public:
  virtual ~XMLParserDelegate() = default;
  virtual void parserDidStartDocument(XMLParser&) {}
  virtual void parserDidEndDocument(XMLParser&) {}
  virtual void didStartElement(XMLParser&, const std::string& /*elementName*/, const std::string& /*namespaceURI*/,
                               const std::string& /*qualifiedName*/, const platform::Dictionary& /*attributes*/) {}
  virtual void didEndElement(XMLParser&, const std::string& /*elementName*/, const std::string& /*namespaceURI*/,
                             const std::string& /*qualifiedName*/) {}
  virtual void foundCharacters(XMLParser&, const std::string& /*text*/) {}
  virtual void parseErrorOccurred(XMLParser&, const platform::Error& /*error*/) {}
};

class XMLParser final : public platform::Object {
 public:
  // Most characters all internal entity references of one document may expand to.
  static constexpr std::size_t kMaxEntityExpansion = 1 << 20;

  explicit XMLParser(platform::Data data) : data_(std::move(data)) {}

  const platform::Data& data() const { return data_; }
  // Held weakly, as the platform's parser does.
  void setDelegate(std::weak_ptr<XMLParserDelegate> delegate) { delegate_ = std::move(delegate); }
  bool hasStarted() const { return started_; }

  // Parses the data once, calling the delegate; whether the document was well-formed. On failure
  // `parserError()` says why (domain NSXMLParserErrorDomain).
  [[nodiscard]] bool parse();
  const std::optional<platform::Error>& parserError() const { return error_; }

  std::string description() const override;

 private:
  platform::Data data_;
  std::weak_ptr<XMLParserDelegate> delegate_;
  bool started_ = false;
  std::optional<platform::Error> error_;
};

}  // namespace httpclient
