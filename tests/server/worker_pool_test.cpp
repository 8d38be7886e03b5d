// The pool policy of serve's workers, with processes and time of the
// test's own: which worker runs what, when one starts, when one is retired.
#include "platform/server/worker_pool.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace {

using srv::PoolWorker;
using srv::Role;
using namespace std::chrono_literals;

// Plays out the pool's decisions without real processes or waiting: the fake hands out counted-up
// pids, collects retirements in a set and has a clock that stands still until a test moves it.
// Each test builds its own pool over the fixture's fake, then takes workers through Acquire, Busy
// and Done in that order. It moves the clock, calls RoomFor, Sweep or TopUpFresh and reads the
// outcome from the retired set. Retire only records a pid here, so a test has to call Remove
// itself to play the exit of the process.
class FakeProcesses : public srv::WorkerProcesses {
public:
    pid_t Start() override { return failStarts ? -1 : nextPid++; }
    void Retire(pid_t pid) override { retired.insert(pid); }
    srv::PoolClock::time_point Now() const override { return now; }
    // An owner without an entry reads as an empty record, because operator[] inserts one; that is
    // how a deleted account looks to the pool.
    std::string OwnerRecord(const std::string& owner) override { return records[owner]; }

    pid_t nextPid = 100;
    bool failStarts = false;
    std::set<pid_t> retired;
    srv::PoolClock::time_point now = srv::PoolClock::time_point() + 1000s;
    std::map<std::string, std::string> records;
};

class WorkerPool : public ::testing::Test {
protected:
    srv::PoolSettings Settings(int maxChildren) {
        srv::PoolSettings settings;
        settings.maxChildren = maxChildren;
        return settings;
    }
    // A worker given to a front for owner's requests.
    PoolWorker& Given(srv::WorkerPool& pool, const std::string& owner) {
        PoolWorker* worker = pool.Acquire(srv::RoleFor(owner), owner);
        pool.Busy(*worker, owner);
        return *worker;
    }

    FakeProcesses processes;
};

TEST_F(WorkerPool, GivesAFreshWorkerThenStartsOneWithinTheBound) {
    srv::PoolSettings settings = Settings(3);
    settings.prefork = 1;
    srv::WorkerPool pool(settings, processes);
    pool.TopUpFresh();
    pid_t fresh = pool.Workers().begin()->first;
    PoolWorker& alice = Given(pool, "alice");
    EXPECT_EQ(alice.pid, fresh) << "the one forked ahead first";
    EXPECT_EQ(alice.role, Role::Owner);
    PoolWorker& alice2 = Given(pool, "alice");
    EXPECT_NE(alice2.pid, alice.pid) << "a worker given out is never given again";
    Given(pool, "");
    EXPECT_EQ(pool.Acquire(Role::Owner, "bob"), nullptr) << "at the bound, bob's front waits";
    EXPECT_EQ(pool.Count(), 3);
}

TEST_F(WorkerPool, MakesRoomAtTheBoundOnlyFromAWorkerOrWantThatWaitedLongEnough) {
    srv::WorkerPool pool(Settings(2), processes);
    PoolWorker& alice = Given(pool, "alice");
    processes.now += 10ms;
    PoolWorker& anonymous = Given(pool, "");
    srv::PoolClock::time_point waiting = processes.now;
    EXPECT_EQ(pool.RoomFor(Role::Owner, "bob", -1, waiting), nullptr) << "both just given out, bob just came";
    processes.now += 30ms;
    PoolWorker* room = pool.RoomFor(Role::Owner, "bob", -1, waiting);
    ASSERT_NE(room, nullptr) << "bob waited long enough";
    EXPECT_EQ(room->pid, alice.pid) << "the one given out longest ago";
    pool.Retire(*room);
    EXPECT_EQ(processes.retired, std::set<pid_t>{alice.pid});
    EXPECT_EQ(pool.RoomFor(Role::Owner, "carol", -1, waiting), nullptr) << "one is already on its way out";
    pool.Remove(alice.pid);
    PoolWorker& bob = Given(pool, "bob");
    EXPECT_EQ(pool.RoomFor(Role::Anonymous, "", -1, processes.now), nullptr) << "bob's just given, the want just came";
    EXPECT_EQ(pool.RoomFor(Role::Anonymous, "", -1, waiting)->pid, bob.pid) << "never one of the kind that waits";
    processes.now += 2s;
    EXPECT_EQ(pool.RoomFor(Role::Owner, "carol", -1, processes.now)->pid, anonymous.pid)
        << "given out over a second ago: room even for a want that just came";
    pool.Remove(anonymous.pid);
    PoolWorker& anonymous2 = Given(pool, "");
    processes.now += 2s;
    EXPECT_EQ(pool.RoomFor(Role::Owner, "bob", -1, processes.now)->pid, anonymous2.pid) << "the front keeps its bob";
    EXPECT_EQ(pool.RoomFor(Role::Owner, "bob", 7, processes.now)->pid, bob.pid) << "another front's bob's";
}

TEST_F(WorkerPool, RetiresWorkersPastTheirAgeAndThoseWhoseOwnersRecordChanged) {
    processes.records = {{"alice", "1000:1000:1000,"}, {"bob", "1001:1001:1001,27,"}};
    srv::PoolSettings settings = Settings(8);
    settings.workerMaxAgeSeconds = 60;
    srv::WorkerPool pool(settings, processes);
    PoolWorker& alice = Given(pool, "alice");
    PoolWorker& bob = Given(pool, "bob");
    PoolWorker& bob2 = Given(pool, "bob");
    PoolWorker& anonymous = Given(pool, "");
    processes.records["bob"] = "1001:1001:1001,";  // out of group 27
    pool.Sweep(false);
    EXPECT_TRUE(processes.retired.empty()) << "nothing changed as far as the pool knows";
    pool.Sweep(true);
    EXPECT_EQ(processes.retired, (std::set<pid_t>{bob.pid, bob2.pid})) << "each of bob's, busy or not";
    processes.records.erase("alice");  // deleted
    pool.Sweep(true);
    EXPECT_TRUE(processes.retired.count(alice.pid));
    EXPECT_FALSE(processes.retired.count(anonymous.pid));
    processes.now += 61s;
    pool.Sweep(false);
    EXPECT_TRUE(processes.retired.count(anonymous.pid)) << "past worker_max_age_s";
}

TEST_F(WorkerPool, KeepsFreshWorkersAheadOfDemandOneAtATime) {
    srv::PoolSettings settings = Settings(3);
    settings.prefork = 2;
    srv::WorkerPool pool(settings, processes);
    EXPECT_TRUE(pool.FreshWanted());
    pool.TopUpFresh();
    EXPECT_EQ(pool.Count(), 1);
    pool.TopUpFresh();
    EXPECT_EQ(pool.Count(), 2);
    EXPECT_FALSE(pool.FreshWanted());
    pool.Busy(*pool.Acquire(Role::Owner, "alice"), "alice");
    // The switch is back off before FreshWanted is asked, so only the pool's own memory of the
    // failure can hold it back.
    processes.failStarts = true;
    pool.TopUpFresh();
    processes.failStarts = false;
    EXPECT_FALSE(pool.FreshWanted()) << "no second try within a second of a failed start";
    processes.now += 1100ms;
    EXPECT_TRUE(pool.FreshWanted());
    pool.TopUpFresh();
    // One worker of alice's and two fresh ones: prefork is met again just as the bound is reached.
    EXPECT_EQ(pool.Count(), 3);
    EXPECT_FALSE(pool.FreshWanted()) << "at the bound";
}

}  // namespace
