#include "app/data/records/pl_book_list.h"

#include <cmath>
#include <cstdlib>

#include "app/data/records/books_data_controller_interface.h"
#include "app/data/records/src/record_fields.h"
#include "platform/coredata/context.h"
#include "platform/dispatch/clock.h"

namespace app {

namespace {

// Saves closer together than this keep one version stamp.
constexpr std::int64_t kRestampMillis = 151;

}  // namespace

std::optional<std::string> PLBookList::key() const { return record_fields::text(*this, Key::key); }
void PLBookList::setKey(const std::optional<std::string>& v) { record_fields::setText(*this, Key::key, v); }
std::optional<std::string> PLBookList::name() const { return record_fields::text(*this, Key::name); }
void PLBookList::setName(const std::optional<std::string>& v) { record_fields::setText(*this, Key::name, v); }
std::optional<std::string> PLBookList::owner() const { return record_fields::text(*this, Key::owner); }
void PLBookList::setOwner(const std::optional<std::string>& v) { record_fields::setText(*this, Key::owner, v); }

bool PLBookList::isMainContextSave() const {
  auto context = managedObjectContext();
  return context && !context->parentContext();
}

void PLBookList::willSave() {
  if (!isMainContextSave() || isDeleted()) return;
  if (serverUpdate()) {
    // Cleared within this save, so the mark never reaches the file and a later change is sent.
    savingServerUpdate_ = true;
    setServerUpdate(false);
    return;
  }
  if (!isOwned()) return;
  const auto now = static_cast<std::int64_t>(std::floor(platform::Clock::current()->now() * 1000));
  // Compared as doubles: a stored version far from now must not overflow the difference.
  if (std::fabs(static_cast<double>(now) - version().doubleValue()) >= kRestampMillis) setVersion(now);
  // The change and its pending mark reach the file together, or neither does.
  if (auto controller = BooksDataControllerInterface::shared()) {
    controller->bookListWillSave(std::static_pointer_cast<PLBookList>(shared_from_this()));
  }
}

void PLBookList::didSave() {
  if (!isMainContextSave() || isDeleted()) return;
  if (savingServerUpdate_) {
    savingServerUpdate_ = false;
    return;
  }
  if (!isOwned()) return;
  if (auto controller = BooksDataControllerInterface::shared()) {
    controller->sendBookList(std::static_pointer_cast<PLBookList>(shared_from_this()));
  }
}

}  // namespace app
