// The files workload against the simulated bakery, run after run: a file changed in place, one
// deleted, one uploaded below a new folder between two runs, and what the next incremental
// run takes from the drive's delta.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/msgraph.h"
#include "m365backup/files/backup.h"
#include "m365backup/mb_service_fixture.h"
#include "m365backup/repository/repo.h"
#include "m365backup/service/drive.h"
#include "m365backup/service/jobs.h"
#include "m365backup/service/registry.h"
#include "m365backup/sim_peer.h"
#include "support/server_fixture.h"

namespace pelkar {
namespace {

// Runs the files workload as a service job and changes the simulated drive between runs. SetUp
// registers the workload and one customer whose address leads to the simulator. run() starts a
// job, waits for its end and keeps its ID in lastRun; itemsOf() uses that ID to find the snapshot,
// so it has to be called before the next run() replaces it. graph() speaks to the simulator
// directly and so alters the drive without the service knowing.
constexpr char kBakery[] = "3f1c2a8e-5b7d-4e19-9a61-0c2d4b8e7f10";

class FilesAgainstTheSimulator : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment belongs to the whole process, so TearDown takes the variable away again;
    // later tests would otherwise still see it.
    setenv("M365B_ALLOW_SIM", "1", 1);
    mbRegisterFiles(f.svc->reg);
    mbPolicy pol = mbDefaultPolicy();
    pol.SharePoint = pol.Teams = false;
    f.addCustomer("4711", pol, [&](mbTenant& t) {
      t.TenantID = kBakery;
      t.Read = mbCreds{"lesen", "geheim", "", ""};
      t.Sim = "http://" + sim.address() + "/sim";
    });
  }
  void TearDown() override { unsetenv("M365B_ALLOW_SIM"); }

  // One files run to its end; its result.
  Json run() {
    std::shared_ptr<mbJob> job = f.svc->startJob("4711", "files", Json::object(), runFiles);
    f.svc->waitJobs();
    // The job has ended by now, but its status and result are still read under its mutex.
    std::lock_guard lock(job->mu);
    EXPECT_TRUE(job->Status == "ok" || job->Status == "warning") << job->Error;
    lastRun = job->ID;
    return job->Result;
  }
  // The items of the drive's snapshot of the last run.
  mbItemMap itemsOf(const std::string& drive) {
    std::unique_ptr<mbRepo> repo = f.svc->openRepo(CancelCtx(), *f.svc->tenant("4711"));
    for (const mbSnapshot& sn : repo->Snapshots(CancelCtx()).snapshots) {
      // The repository keeps the snapshots of earlier runs and of the other drives, so kind, unit
      // and run are needed together to find the one.
      if (sn.Kind == "drive" && sn.Unit == drive && sn.RunID == lastRun) {
        return DriveItems(*repo, CancelCtx(), sn);
      }
    }
    // ASSERT_* cannot be used in a function that returns a value; the failure is recorded and an
    // empty map goes back.
    ADD_FAILURE() << "kein Stand von " << drive;
    return {};
  }
  testing::HttpReply graph(const std::string& method, const std::string& path,
                           const std::string& body = "") {
    return testing::httpRequest(sim.address(), method, "/sim/graph.microsoft.com/v1.0" + path,
                                {{"Authorization", std::string("Bearer sim.") + kBakery + ".x"}},
                                body);
  }

  testing::MbSimPeer sim;
  testing::ServiceFixture f;
  std::string lastRun;
};

TEST_F(FilesAgainstTheSimulator, TheNextRunSeesWhatChangedWasDeletedAndCameNew) {
  const Json users = parseJson(graph("GET", "/users").body);
  // The item IDs build on the drive's: a user "x" has the drive "od-x" with the files "od-x-f1"
  // and "od-x-f2".
  const std::string drive = "od-" + js(users["value"][0], "id");
  const Json first = run();
  const int64_t files = first.value("files", int64_t(0));
  ASSERT_GT(files, 0) << first.dump();
  // On the first run every file is new. The default of -1 makes a missing counter fail instead of
  // passing for a real number.
  EXPECT_EQ(first.value("newFiles", int64_t(-1)), files);
  const mbItemMap before = itemsOf(drive);
  ASSERT_TRUE(before.contains(drive + "-f1"));
  ASSERT_TRUE(before.contains(drive + "-f2"));

  // The same size as before, so that only the content tag tells the change.
  const std::string changed(before.at(drive + "-f1").Size, 'n');
  testing::HttpReply r =
      graph("PUT", "/drives/" + drive + "/items/" + drive + "-f1/content", changed);
  ASSERT_EQ(r.status, 200) << r.body;
  r = graph("DELETE", "/drives/" + drive + "/items/" + drive + "-f2");
  ASSERT_EQ(r.status, 204) << r.body;
  r = graph("PUT", "/drives/" + drive + "/root:/Neu/Liste.txt:/content", "Liste");
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string added = js(parseJson(r.body), "id");

  const Json second = run();
  EXPECT_EQ(second.value("changed", int64_t(-1)), 1) << second.dump();
  EXPECT_EQ(second.value("deleted", int64_t(-1)), 1) << second.dump();
  // The upload also made the folder "Neu", which does not count as a new file.
  EXPECT_EQ(second.value("newFiles", int64_t(-1)), 1) << second.dump();
  // One file went and one came, so the total stays the same.
  EXPECT_EQ(second.value("files", int64_t(-1)), files) << second.dump();
  const mbItemMap after = itemsOf(drive);
  EXPECT_EQ(after.at(drive + "-f1").SHA, sha256Hex(changed));
  EXPECT_FALSE(after.contains(drive + "-f2"));
  ASSERT_TRUE(after.contains(added));
  EXPECT_EQ(after.at(added).SHA, sha256Hex("Liste"));
  // The path is put together from the map, so the folder "Neu" must have arrived in it as well.
  EXPECT_EQ(mbItemPath(after, added), "/Neu/Liste.txt");

  // Nothing changed since: nothing is fetched and nothing goes.
  const Json third = run();
  for (const char* key : {"changed", "deleted", "newFiles"}) {
    EXPECT_EQ(third.value(key, int64_t(-1)), 0) << key << " " << third.dump();
  }
  EXPECT_EQ(itemsOf(drive).size(), after.size());
}

}  // namespace
}  // namespace pelkar
