// Whether a finished download is a chapter: a captive portal's login page or a body cut short must not
// be stored as one. A chapter counts only when its answer passes the one judgement a stream's answers
// pass too (platform/net/entity_answer.h, for a request that accepts audio: its type is audio or
// octet-stream, not encoded, not empty, a readable Content-Range), its length is the whole's (what the
// file's own header declares, else what the answer announced), and its first frames decode. The session
// refuses a part or a resumed answer that does not fit before its body is taken; this check is the last
// word on the file as it is. That a resumed part continues the file is the URL session's
// to check; so is that a 416 ending a resumed download ("bytes */<length>") names the part's own length
// and entity, after which the part is checked against that length (the 416's own type is not the
// chapter's).
//
// Reads the file and decodes its start, waiting for the decoder's background load (bounded); call it
// from any thread but the one that must stay responsive for long transfers. Stateless.
#pragma once

#include <optional>
#include <string>

#include "platform/net/entity_answer.h"
#include "platform/net/url_session_task.h"

namespace app {

namespace chapter_check {

// The refusal of a file that arrived whole, as audio, but whose start does not decode: unlike a page or a
// cut body, asking again is unlikely to mend it.
inline constexpr const char* kUndecodable = "its first frames do not decode";

// Why the file at `path`, finished by `task`, is not a chapter, and whether asking again may mend it;
// nothing when it is one.
std::optional<platform::AnswerFault> refusal(const platform::URLSessionDownloadTask& task, const std::string& path);

}  // namespace chapter_check

}  // namespace app
