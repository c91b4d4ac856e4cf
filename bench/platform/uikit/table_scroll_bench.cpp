// Scrolling a 1,000-row table from top to bottom: cells dequeued from the reuse pool against the
// baseline of a data source that builds a new cell for every row shown. Compare the two in one run.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "platform/uikit/table_view.h"
#include "platform/uikit/window.h"

namespace {

using namespace platform;

constexpr std::int64_t kRows = 1000;
constexpr const char* kCellId = "Row";

class Rows : public TableViewDataSource {
 public:
  explicit Rows(bool reuse) : reuse_(reuse) {}
  std::int64_t numberOfRowsInSection(TableView&, std::int64_t) override { return kRows; }
  std::shared_ptr<TableViewCell> cellForRowAtIndexPath(TableView& table, IndexPath ip) override {
    auto cell = reuse_ ? table.dequeueReusableCellWithIdentifier(kCellId)
                       : std::make_shared<TableViewCell>(TableViewCellStyle::Subtitle, "");
    cell->textLabel()->setText("Book " + std::to_string(ip.row));
    cell->detailTextLabel()->setText("Reader " + std::to_string(ip.row % 17));
    return cell;
  }

 private:
  bool reuse_;
};

void scrollThrough(benchmark::State& state, bool reuse) {
  auto window = std::make_shared<Window>(Rect(0, 0, 390, 844));
  auto table = std::make_shared<TableView>(window->bounds());
  window->addSubview(table);
  auto rows = std::make_shared<Rows>(reuse);
  table->registerCellFactory(kCellId, [] { return std::make_shared<TableViewCell>(TableViewCellStyle::Subtitle, kCellId); });
  table->setDataSource(rows);
  table->reloadData();
  for (auto _ : state) {
    for (double y = 0; y < table->maximumContentOffset().y; y += 44) table->setContentOffset({0, y});
    table->setContentOffset({0, 0});
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_ScrollWithReuse(benchmark::State& state) { scrollThrough(state, true); }
void BM_ScrollBuildingEveryCell(benchmark::State& state) { scrollThrough(state, false); }

BENCHMARK(BM_ScrollBuildingEveryCell)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScrollWithReuse)->Unit(benchmark::kMillisecond);

}  // namespace
