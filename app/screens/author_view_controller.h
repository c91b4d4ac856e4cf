// The books of one author (`PLAuthorViewController`) and of one reader (`PLReaderViewController`), each
// loaded in one catalogue request ("loadauthor", "loadreader") while the progress display shows, with a
// favourite toggle (types 2 and 4). The author screen shares the link "author/<name>" on the web host and
// puts the reader line where the author would be; the reader screen has no share button and shows no
// reader line. A failed request leaves the list empty, saying "Unable to contact server"; leaving the
// screen while it loads dismisses the progress display, and the late result is appended to the list
// nobody sees.
// Main thread only, except the catalogue call on a global queue.
#pragma once

#include <memory>

#include "app/data/records/person.h"
#include "app/screens/book_list_view_controller.h"

namespace app {

class PLAuthorViewController : public PLBookListViewController {
 public:
  PLAuthorViewController() = default;

  const std::shared_ptr<Author>& author() const { return author_; }
  void setAuthor(std::shared_ptr<Author> author) { author_ = std::move(author); }

  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;
  bool showAuthors() const override { return false; }

  void updateFavoriteButton();
  void favorite(platform::BarButtonItem& sender);
  void loadTitles();
  std::string shareLink() const;

  std::weak_ptr<platform::BarButtonItem> favoriteButton;

 private:
  std::shared_ptr<Author> author_;
};

class PLReaderViewController : public PLBookListViewController {
 public:
  PLReaderViewController() = default;

  const std::shared_ptr<Reader>& reader() const { return reader_; }
  void setReader(std::shared_ptr<Reader> reader) { reader_ = std::move(reader); }

  void viewDidLoad() override;
  void viewWillDisappear(bool animated) override;
  bool showReaders() const override { return false; }

  void updateFavoriteButton();
  void favorite(platform::BarButtonItem& sender);
  void loadTitles();

  std::weak_ptr<platform::BarButtonItem> favoriteButton;

 private:
  std::shared_ptr<Reader> reader_;
};

}  // namespace app
