// The event queue against a FIFO model: random posts, takes and length
// reads; the queue's destruction hands every message still queued, and
// only those, to the release function once.
#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/gtest.h>
#include <rapidcheck/state.h>

#include <deque>
#include <map>
#include <utility>

#include "util/event_queue.h"
#include "zub_file_agent.h"

using namespace zub;

namespace {

// The expected content of the queue, oldest message at the front, as pairs of event and tag. The
// commands compare what the real queue returns with it.
struct QueueModel {
    std::deque<std::pair<uint32_t, uintptr_t>> messages;
};

// Tags are counted, not just listed, because random posts may repeat one: after two posts of tag 5
// and one take of it, queuedTags holds {5: 1}.
struct QueueUnderTest {
    EventQueue* queue;
    std::map<uintptr_t, int> queuedTags;  // tags posted and not taken
};

// The tag is carried in the pointer's own value. Nothing is allocated for it, so releasing a
// message has nothing to free.
void* as_data(uintptr_t tag) {
    return reinterpret_cast<void*>(tag);
}

struct Post : rc::state::Command<QueueModel, QueueUnderTest> {
    // The upper bounds of inRange are exclusive: events run from 1 to 11, tags from 0 to 999. Tag
    // 0 makes a null data pointer, which must be queued like the others.
    uint32_t event = *rc::gen::inRange<uint32_t>(1, 12);
    uintptr_t tag = *rc::gen::inRange<uintptr_t>(0, 1000);

    void apply(QueueModel& model) const override { model.messages.emplace_back(event, tag); }
    void run(const QueueModel&, QueueUnderTest& sut) const override {
        RC_ASSERT(vemo_postMessage(sut.queue, event, as_data(tag)) == 0);
        sut.queuedTags[tag]++;
    }
    void show(std::ostream& os) const override { os << "Post(" << event << ", " << tag << ")"; }
};

struct Take : rc::state::Command<QueueModel, QueueUnderTest> {
    void checkPreconditions(const QueueModel& model) const override {
        RC_PRE(!model.messages.empty());  // a take of an empty queue blocks
    }
    void apply(QueueModel& model) const override { model.messages.pop_front(); }
    // The model passed to run is the state before apply, so its front is still the message this
    // take must return.
    void run(const QueueModel& model, QueueUnderTest& sut) const override {
        uint32_t event = 0;
        void* data = nullptr;
        RC_ASSERT(vemo_getMessage(sut.queue, &event, &data) == 0);
        RC_ASSERT(event == model.messages.front().first);
        RC_ASSERT(reinterpret_cast<uintptr_t>(data) == model.messages.front().second);
        // A tag whose count falls to 0 is erased: an entry {5: 0} left here would make the final
        // comparison with the released tags fail.
        if (--sut.queuedTags[model.messages.front().second] == 0)
            sut.queuedTags.erase(model.messages.front().second);
    }
    void show(std::ostream& os) const override { os << "Take"; }
};

struct Length : rc::state::Command<QueueModel, QueueUnderTest> {
    void run(const QueueModel& model, QueueUnderTest& sut) const override {
        RC_ASSERT(vemo_queueLength(sut.queue) == static_cast<int32_t>(model.messages.size()));
    }
    void show(std::ostream& os) const override { os << "Length"; }
};

// The release function gets no context argument, so it finds its counters through this pointer,
// which is set only around the queue's destruction.
std::map<uintptr_t, int>* gReleased = nullptr;

void count_release(FileAgent_HandleEvent, void* data) {
    (*gReleased)[reinterpret_cast<uintptr_t>(data)]++;
}

}  // namespace

RC_GTEST_PROP(EventQueueModel, BehavesAsAFifoAndReleasesWhatIsLeft, ()) {
    QueueUnderTest sut{vemo_queueInit(), {}};
    if (sut.queue == nullptr) RC_FAIL("no queue");
    rc::state::check(QueueModel{}, sut, rc::state::gen::execOneOfWithArgs<Post, Take, Length>());

    std::map<uintptr_t, int> released;
    gReleased = &released;
    vemo_queueDestroy(sut.queue, count_release);
    gReleased = nullptr;
    // Equal maps check both directions: a queued message not released, a taken one released, or
    // one released twice each give a different entry or count.
    RC_ASSERT(released == sut.queuedTags);
}
