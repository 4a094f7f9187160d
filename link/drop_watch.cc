#include "link/drop_watch.h"

#include <atomic>

namespace vtlink {

namespace {
std::atomic<DropWatchStarter> starter{nullptr};
}  // namespace

void SetDropWatchStarter(DropWatchStarter s) { starter.store(s); }

DropWatchStarter GetDropWatchStarter() { return starter.load(); }

}  // namespace vtlink
