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
    // Neither idle bound can bite with these values: no test asks for more than 8 children, and
    // idleWorkers equals maxChildren. Tests of the idle bounds lower them afterwards.
    srv::PoolSettings Settings(int maxChildren) {
        srv::PoolSettings settings;
        settings.maxChildren = maxChildren;
        settings.idleWorkersPerOwner = 8;
        settings.idleWorkers = maxChildren;
        return settings;
    }
    // A worker that has run one request of owner and been idle since.
    PoolWorker& Served(srv::WorkerPool& pool, const std::string& owner) {
        // The pool needs room for this owner, since Acquire gives nullptr at the bound.
        PoolWorker* worker = pool.Acquire(srv::RoleFor(owner), owner);
        pool.Busy(*worker, owner);
        pool.Done(*worker, false);
        return *worker;
    }

    FakeProcesses processes;
};

TEST_F(WorkerPool, TakesAWarmWorkerOfTheOwnerThenAFreshOneThenStartsOneWithinTheBound) {
    srv::WorkerPool pool(Settings(3), processes);
    PoolWorker& alice = Served(pool, "alice");
    processes.now += 1s;
    PoolWorker& alice2 = *pool.Acquire(Role::Owner, "alice");
    EXPECT_EQ(alice2.pid, alice.pid) << "the idle worker of the same owner";
    pool.Busy(alice2, "alice");
    PoolWorker& other = *pool.Acquire(Role::Owner, "alice");
    EXPECT_NE(other.pid, alice.pid) << "a new one when the owner's are busy";
    pool.Busy(other, "alice");
    // This one goes idle a second before alice2, so the next Acquire must prefer alice2 for its
    // later idle time, not for its place in the pool.
    pool.Done(other, false);
    processes.now += 1s;
    pool.Done(alice2, false);
    EXPECT_EQ(pool.Acquire(Role::Owner, "alice")->pid, alice.pid) << "the most recently idle first";
    EXPECT_EQ(pool.Acquire(Role::Anonymous, "")->role, Role::Fresh) << "a third within the bound";
    // Acquire alone reserves nothing: the fresh worker from the line above is handed out again,
    // and only Busy takes it. The count therefore ends at 3.
    pool.Busy(*pool.Acquire(Role::Anonymous, ""), "");
    // Both of alice's workers are idle here, yet Acquire neither passes them to bob nor retires
    // one; making room is left to RoomFor.
    EXPECT_EQ(pool.Acquire(Role::Owner, "bob"), nullptr) << "at the bound, bob's request waits";
    EXPECT_EQ(pool.Count(), 3);
}

TEST_F(WorkerPool, MakesRoomAtTheBoundOnlyFromAWorkerIdleOrWaitedForLongEnough) {
    srv::WorkerPool pool(Settings(2), processes);
    PoolWorker& alice = Served(pool, "alice");
    PoolWorker& anonymous = Served(pool, "");
    srv::PoolClock::time_point waiting = processes.now;
    EXPECT_EQ(pool.RoomFor(Role::Owner, "bob", waiting), nullptr) << "both just went idle, bob just came";
    processes.now += 30ms;
    PoolWorker* room = pool.RoomFor(Role::Owner, "bob", waiting);
    ASSERT_NE(room, nullptr) << "bob waited long enough";
    EXPECT_EQ(room->pid, alice.pid) << "the one idle longest";
    // The retired worker keeps its place until Remove, so carol is refused a second victim and bob
    // can start only after it.
    pool.Retire(*room);
    EXPECT_EQ(processes.retired, std::set<pid_t>{alice.pid});
    EXPECT_EQ(pool.RoomFor(Role::Owner, "carol", waiting), nullptr) << "one is already on its way out";
    pool.Remove(alice.pid);
    PoolWorker* bob = pool.Acquire(Role::Owner, "bob");
    ASSERT_NE(bob, nullptr);
    pool.Busy(*bob, "bob");
    EXPECT_EQ(pool.RoomFor(Role::Anonymous, "", waiting), nullptr) << "never one of the kind that waits";
    EXPECT_EQ(pool.RoomFor(Role::Owner, "carol", waiting)->pid, anonymous.pid);
}

TEST_F(WorkerPool, SweepsIdleWorkersBeyondTheirBoundsAndWorkersPastTheirAge) {
    srv::PoolSettings settings = Settings(8);
    settings.idleWorkersPerOwner = 1;
    settings.idleWorkers = 2;
    settings.workerIdleSeconds = 30;
    settings.workerMaxAgeSeconds = 60;
    srv::WorkerPool pool(settings, processes);
    std::vector<PoolWorker*> alice;
    // Busy inside the loop makes each Acquire start another worker; an idle one would simply be
    // handed out again.
    for (int i = 0; i < 3; ++i) {
        alice.push_back(pool.Acquire(Role::Owner, "alice"));
        pool.Busy(*alice.back(), "alice");
    }
    PoolWorker* bob = pool.Acquire(Role::Owner, "bob");
    pool.Busy(*bob, "bob");
    PoolWorker* carol = pool.Acquire(Role::Owner, "carol");
    pool.Busy(*carol, "carol");
    // Steps of 10 ms give every worker its own idle time, so which of them is the most recent is
    // never a tie.
    for (PoolWorker* worker : {alice[0], alice[1], alice[2], bob}) {
        processes.now += 10ms;
        pool.Done(*worker, false);
    }
    pool.Sweep(false);
    EXPECT_TRUE(processes.retired.empty()) << "within their grace second all stay";
    processes.now += 2s;
    pool.Sweep(false);
    // Kept: the most recently idle of alice's and bob's (two in all).
    EXPECT_EQ(processes.retired, (std::set<pid_t>{alice[0]->pid, alice[1]->pid}));
    // With the 2 s before, bob has been idle for 33 s against a limit of 30.
    processes.now += 31s;
    pool.Sweep(false);
    EXPECT_TRUE(processes.retired.count(bob->pid)) << "idle past worker_idle_s";
    // Carol's worker is now about 63 s old against a limit of 60. The mark takes effect in Done,
    // without another Sweep.
    processes.now += 30s;
    pool.Sweep(false);
    EXPECT_FALSE(processes.retired.count(carol->pid)) << "busy past its age: it finishes first";
    pool.Done(*carol, false);
    EXPECT_TRUE(processes.retired.count(carol->pid));
}

TEST_F(WorkerPool, AChangeOfTheUserDatabaseRetiresTheWorkersOfOwnersWhoseRecordChanged) {
    processes.records = {{"alice", "1000:1000:1000,"}, {"bob", "1001:1001:1001,27,"}};
    srv::WorkerPool pool(Settings(4), processes);
    PoolWorker& alice = Served(pool, "alice");
    PoolWorker& bob = *pool.Acquire(Role::Owner, "bob");
    pool.Busy(bob, "bob");
    // The first worker is still busy at this point, which forces a second one for bob; Done then
    // leaves one idle and one busy to compare.
    PoolWorker& busyBob = *pool.Acquire(Role::Owner, "bob");
    pool.Busy(busyBob, "bob");
    pool.Done(bob, false);
    PoolWorker& anonymous = Served(pool, "");
    processes.records["bob"] = "1001:1001:1001,";  // out of group 27
    pool.Sweep(false);
    EXPECT_TRUE(processes.retired.empty()) << "nothing changed as far as the pool knows";
    pool.Sweep(true);
    EXPECT_EQ(processes.retired, std::set<pid_t>{bob.pid});
    pool.Done(busyBob, false);
    EXPECT_EQ(processes.retired, (std::set<pid_t>{bob.pid, busyBob.pid})) << "after its request";
    processes.records.erase("alice");  // deleted
    pool.Sweep(true);
    EXPECT_TRUE(processes.retired.count(alice.pid));
    EXPECT_FALSE(processes.retired.count(anonymous.pid));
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
