// The shared instances behind the interfaces the records call.
#include "app/data/records/books_data_controller_interface.h"
#include "app/data/records/content_data_source_interface.h"
#include "app/data/records/image_loader_interface.h"
#include "app/data/records/src/shared_slot.h"

namespace app {

// Callers must allow for null: PLFavorite::getObject tests the result before it looks up a book or
// a list.
std::shared_ptr<BooksDataControllerInterface> BooksDataControllerInterface::shared() {
  return SharedSlot<BooksDataControllerInterface>::get();
}

// The getter and setter must name the same interface as template argument, or they would use
// different slots. The pointer is moved in, so the parameter gives up its share of ownership.
void BooksDataControllerInterface::setShared(std::shared_ptr<BooksDataControllerInterface> controller) {
  SharedSlot<BooksDataControllerInterface>::set(std::move(controller));
}

std::shared_ptr<PLContentDataSourceInterface> PLContentDataSourceInterface::shared() {
  return SharedSlot<PLContentDataSourceInterface>::get();
}

// Taken by value and moved on, so a caller may keep its own pointer or hand it over.
void PLContentDataSourceInterface::setShared(std::shared_ptr<PLContentDataSourceInterface> dataSource) {
  SharedSlot<PLContentDataSourceInterface>::set(std::move(dataSource));
}

std::shared_ptr<PLImageLoaderInterface> PLImageLoaderInterface::shared() {
  return SharedSlot<PLImageLoaderInterface>::get();
}

void PLImageLoaderInterface::setShared(std::shared_ptr<PLImageLoaderInterface> loader) {
  SharedSlot<PLImageLoaderInterface>::set(std::move(loader));
}

}  // namespace app
