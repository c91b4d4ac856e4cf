/*
 * Keeps styled text as UTF-16 code units plus a list of runs, each a length and the attributes of
 * that stretch. The run lengths add up to the text's length, no run is empty, and neighbouring
 * runs differ, because the editing methods finish in coalesce. Range edits clamp the range, cut
 * runs at its two ends with splitAt, change the whole runs between, then coalesce. Positions count
 * UTF-16 units, not bytes of the UTF-8 passed in.
 */
#include "platform/graphics/attributed_string.h"

#include <algorithm>

#include "platform/foundation/utf16.h"

namespace platform {

bool TextAttributes::has(AttributeName name) const {
  switch (name) {
    case AttributeName::Font: return font.has_value();
    case AttributeName::ForegroundColor: return foregroundColor.has_value();
    case AttributeName::BackgroundColor: return backgroundColor.has_value();
    case AttributeName::Link: return link.has_value();
    case AttributeName::UnderlineStyle: return underlineStyle.has_value();
    case AttributeName::ParagraphStyle: return paragraphStyle.has_value();
    case AttributeName::Attachment: return attachment != nullptr;
  }
  return false;
}

void TextAttributes::remove(AttributeName name) {
  switch (name) {
    case AttributeName::Font: font.reset(); break;
    case AttributeName::ForegroundColor: foregroundColor.reset(); break;
    case AttributeName::BackgroundColor: backgroundColor.reset(); break;
    case AttributeName::Link: link.reset(); break;
    case AttributeName::UnderlineStyle: underlineStyle.reset(); break;
    case AttributeName::ParagraphStyle: paragraphStyle.reset(); break;
    case AttributeName::Attachment: attachment.reset(); break;
  }
}

// Attributes unset in `o` leave the present value alone, so merging can add or replace but not
// clear; clearing is the work of remove.
void TextAttributes::merge(const TextAttributes& o) {
  if (o.font) font = o.font;
  if (o.foregroundColor) foregroundColor = o.foregroundColor;
  if (o.backgroundColor) backgroundColor = o.backgroundColor;
  if (o.link) link = o.link;
  if (o.underlineStyle) underlineStyle = o.underlineStyle;
  if (o.paragraphStyle) paragraphStyle = o.paragraphStyle;
  if (o.attachment) attachment = o.attachment;
}

// Attachments compare by pointer: two with equal contents but separate objects are unequal, and
// their runs stay apart.
bool TextAttributes::operator==(const TextAttributes& o) const {
  return font == o.font && foregroundColor == o.foregroundColor && backgroundColor == o.backgroundColor &&
         link == o.link && underlineStyle == o.underlineStyle && paragraphStyle == o.paragraphStyle &&
         attachment == o.attachment;
}

// Empty text gets no run, so its attributes are dropped.
AttributedString::AttributedString(std::string_view utf8, TextAttributes attributes) : text_(toUTF16(utf8)) {
  if (!text_.empty()) runs_.push_back({text_.size(), std::move(attributes)});
}

AttributedString AttributedString::withAttachment(TextAttachment attachment) {
  TextAttributes a;
  a.attachment = std::make_shared<const TextAttachment>(std::move(attachment));
  return AttributedString("\xEF\xBF\xBC", a);  // U+FFFC
}

std::string AttributedString::string() const { return toUTF8(text_); }

// The length is cut by subtraction, so a huge length cannot overflow. With 10 units, {8, 5}
// becomes {8, 2} and {20, 3} becomes {10, 0}.
Range AttributedString::clamp(Range r) const {
  const std::size_t start = std::min(r.location, text_.size());
  const std::size_t length = std::min(r.length, text_.size() - start);
  return {start, length};
}

// Walks the runs from the start. An index at or past the end gives empty attributes and an empty
// effective range at the end.
TextAttributes AttributedString::attributesAt(std::size_t index, Range* effective) const {
  std::size_t at = 0;
  for (std::size_t i = 0; i < runs_.size(); ++i) {
    if (index < at + runs_[i].length) {
      if (effective) *effective = {at, runs_[i].length};
      return runs_[i].attributes;
    }
    at += runs_[i].length;
  }
  if (effective) *effective = {text_.size(), 0};
  return {};
}

AttributedString AttributedString::substring(Range range) const {
  const Range r = clamp(range);
  AttributedString out;
  out.text_ = text_.substr(r.location, r.length);
  std::size_t at = 0;
  for (const Run& run : runs_) {
    // The overlap of this run with the range; runs outside it give s >= e and add nothing.
    const std::size_t s = std::max(at, r.location), e = std::min(at + run.length, r.end());
    if (s < e) out.runs_.push_back({e - s, run.attributes});
    at += run.length;
  }
  out.coalesce();
  return out;
}

// First exact match in UTF-16 units; an empty needle counts as not found.
Range AttributedString::rangeOfString(std::string_view utf8) const {
  const std::u16string needle = toUTF16(utf8);
  if (needle.empty()) return {kNotFound, 0};
  const std::size_t at = text_.find(needle);
  if (at == std::u16string::npos) return {kNotFound, 0};
  return {at, needle.size()};
}

// Makes `index` a run boundary and answers the run starting there. Runs of 5 and 3 split at 2
// become 2, 3, 3 and the answer is 1; the text's end answers the run count.
std::size_t AttributedString::splitAt(std::size_t index) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < runs_.size(); ++i) {
    if (index == at) return i;
    if (index < at + runs_[i].length) {
      Run tail{at + runs_[i].length - index, runs_[i].attributes};
      runs_[i].length = index - at;
      runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::move(tail));
      return i + 1;
    }
    at += runs_[i].length;
  }
  return runs_.size();
}

void AttributedString::coalesce() {
  std::vector<Run> out;
  for (Run& run : runs_) {
    if (run.length == 0) continue;
    if (!out.empty() && out.back().attributes == run.attributes) {
      out.back().length += run.length;
    } else {
      out.push_back(std::move(run));
    }
  }
  runs_ = std::move(out);
}

template <typename F>
void AttributedString::forRunsIn(Range range, F&& change) {
  const Range r = clamp(range);
  if (r.length == 0) return;
  const std::size_t first = splitAt(r.location);
  // Cutting the start first keeps `first` valid, since this cut can only insert a run after it.
  const std::size_t last = splitAt(r.end());
  for (std::size_t i = first; i < last; ++i) change(runs_[i].attributes);
  coalesce();
}

void AttributedString::addAttributes(const TextAttributes& attributes, Range range) {
  forRunsIn(range, [&](TextAttributes& a) { a.merge(attributes); });
}

void AttributedString::setAttributes(const TextAttributes& attributes, Range range) {
  forRunsIn(range, [&](TextAttributes& a) { a = attributes; });
}

void AttributedString::removeAttribute(AttributeName name, Range range) {
  forRunsIn(range, [&](TextAttributes& a) { a.remove(name); });
}

void AttributedString::append(const AttributedString& other) {
  text_ += other.text_;
  runs_.insert(runs_.end(), other.runs_.begin(), other.runs_.end());
  coalesce();
}

void AttributedString::append(std::string_view utf8, const TextAttributes& attributes) {
  append(AttributedString(utf8, attributes));
}

// Replacing {1, 2} by three units in runs of 2 bold and 2 plain takes bold from index 1, cuts to
// 1, 1, 1, 1, drops the middle two, inserts 3, and coalesces to 4 bold, 1 plain.
void AttributedString::replaceCharacters(Range range, std::string_view utf8) {
  const Range r = clamp(range);
  const std::u16string inserted = toUTF16(utf8);
  // The new text takes the attributes of the first replaced character, or of the one before it.
  TextAttributes attributes;
  if (r.length > 0) {
    attributes = attributesAt(r.location);
  } else if (r.location > 0) {
    attributes = attributesAt(r.location - 1);
  } else if (!text_.empty()) {
    attributes = attributesAt(0);
  }
  const std::size_t first = splitAt(r.location);
  const std::size_t last = splitAt(r.end());
  runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(first), runs_.begin() + static_cast<std::ptrdiff_t>(last));
  if (!inserted.empty()) runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(first), Run{inserted.size(), attributes});
  text_.replace(r.location, r.length, inserted);
  coalesce();
}

// Comparing run by run is enough because equal styling is coalesced into equal runs.
bool AttributedString::operator==(const AttributedString& other) const {
  if (text_ != other.text_ || runs_.size() != other.runs_.size()) return false;
  for (std::size_t i = 0; i < runs_.size(); ++i) {
    if (runs_[i].length != other.runs_[i].length || !(runs_[i].attributes == other.runs_[i].attributes)) return false;
  }
  return true;
}

}  // namespace platform
