/*
 * Turns libxml2's finished document tree into delegate callbacks. The whole buffer is parsed
 * first, so a malformed document reports an error and no elements; only then does Walker visit the
 * tree depth first, placing start and end callbacks around each element's children. Walker also
 * limits text reached through entity references, and its failed flag stops the recursion and
 * decides the result.
 */
#include "net/httpclient/xml_parser.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include "platform/foundation/format.h"

namespace httpclient {
namespace {

// Code of the platform's parser for "internal error" (limits exceeded).
constexpr std::int64_t kXMLInternalError = 1;
constexpr const char* kExpansionTooLarge = "entity expansion exceeds the limit";
// References may nest 40 deep; one met at depth 40 fails the walk, with the same error as too much
// text.
constexpr int kMaxEntityDepth = 40;

std::string text(const xmlChar* s) { return s ? std::string(reinterpret_cast<const char*>(s)) : std::string(); }

struct Walker {
  XMLParser& parser;
  std::shared_ptr<XMLParserDelegate> delegate;
  std::size_t expanded = 0;
  bool failed = false;

  void characters(const std::string& s) {
    if (!s.empty() && delegate) delegate->foundCharacters(parser, s);
  }

  void walk(xmlNode* node, int entityDepth) {
    for (; node && !failed; node = node->next) {
      switch (node->type) {
        case XML_ELEMENT_NODE: {
          const std::string name = text(node->name);
          const std::string prefix = node->ns ? text(node->ns->prefix) : std::string();
          // An element written a:b, with a bound to u, gives name b, uri u and qualified name a:b.
          // Under a default namespace the prefix is null, so the qualified name is just b.
          const std::string qualified = prefix.empty() ? name : prefix + ":" + name;
          const std::string uri = node->ns ? text(node->ns->href) : std::string();
          platform::Dictionary attributes;
          for (xmlAttr* a = node->properties; a; a = a->next) {
            // libxml2 returns an allocated copy to be released with xmlFree, or null, which text()
            // turns into an empty string.
            xmlChar* value = xmlNodeListGetString(node->doc, a->children, 1);
            attributes.set(text(a->name), platform::Value(text(value)));
            xmlFree(value);
          }
          if (delegate) delegate->didStartElement(parser, name, uri, qualified, attributes);
          walk(node->children, entityDepth);
          // After a failure the end callbacks are skipped, so a delegate may see
          // parseErrorOccurred with elements still open.
          if (!failed && delegate) delegate->didEndElement(parser, name, uri, qualified);
          break;
        }
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
          if (entityDepth > 0) {
            // Counts UTF-8 bytes, again on every visit to the same entity. A 1,024-byte entity
            // referenced 1,024 times reaches exactly 1,048,576 and passes; one more reference
            // fails before its text is reported.
            expanded += static_cast<std::size_t>(xmlStrlen(node->content));
            if (expanded > XMLParser::kMaxEntityExpansion) {
              failed = true;
              break;
            }
          }
          characters(text(node->content));
          break;
        case XML_ENTITY_REF_NODE: {
          // Internal entities have their replacement as children; external ones were never loaded and
          // have none, so they report nothing.
          auto* entity = reinterpret_cast<xmlEntity*>(node->children);
          if (!entity || entity->etype != XML_INTERNAL_GENERAL_ENTITY) break;
          if (entityDepth >= kMaxEntityDepth) {
            failed = true;
            break;
          }
          // The reference's child is the entity declaration, so the walk continues with the
          // declaration's own children.
          walk(entity->children, entityDepth + 1);
          break;
        }
        default: break;
      }
    }
  }
};

}  // namespace

bool XMLParser::parse() {
  started_ = true;
  // The strong reference keeps the delegate alive throughout. Without a delegate the walk still
  // runs, because it enforces the limits.
  auto delegate = delegate_.lock();
  // No NOENT (entities stay references), no DTDLOAD (no external subset), NONET (no network at all).
  const int options = XML_PARSE_NONET | XML_PARSE_NOWARNING | XML_PARSE_NOERROR | XML_PARSE_NOCDATA;
  // Clears any error left by earlier libxml2 work on this thread, so the one read below belongs to
  // this parse.
  xmlResetLastError();
  xmlDoc* document = xmlReadMemory(reinterpret_cast<const char*>(data_.data()), static_cast<int>(data_.size()),
                                   nullptr, nullptr, options);
  if (!document) {
    const xmlError* last = xmlGetLastError();
    error_ = platform::Error(NSXMLParserErrorDomain, last ? last->code : kXMLInternalError,
                             {{platform::NSLocalizedDescriptionKey,
                               platform::Value(last && last->message ? std::string(last->message) : "parse error")}});
    if (delegate) delegate->parseErrorOccurred(*this, *error_);
    return false;
  }
  if (delegate) delegate->parserDidStartDocument(*this);
  Walker walker{*this, delegate};
  walker.walk(xmlDocGetRootElement(document), 0);
  xmlFreeDoc(document);
  if (walker.failed) {
    error_ = platform::Error(NSXMLParserErrorDomain, kXMLInternalError,
                             {{platform::NSLocalizedDescriptionKey, platform::Value(kExpansionTooLarge)}});
    if (delegate) delegate->parseErrorOccurred(*this, *error_);
    return false;
  }
  if (delegate) delegate->parserDidEndDocument(*this);
  return true;
}

std::string XMLParser::description() const {
  return platform::format("<XMLParser %p: %d bytes>", this, static_cast<int>(data_.size()));
}

}  // namespace httpclient
