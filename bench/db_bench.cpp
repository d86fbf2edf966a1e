// Community database benchmark: batch insert and batch update of a generated call list of 10,000 households,
// next to the time sqlite3's own shell takes to import the same rows in one transaction, in the same run.
//   bench_db [households] [runs]   (goals: insert within 2x of the shell and under 150 ms;
//                                   update of an unchanged list under 100 ms)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "bench_stats.h"
#include "core/settings.h"
#include "data/community_db.h"
#include "data/community_ops.h"

namespace {

using Steady = std::chrono::steady_clock;
using benchutil::median;

double time_ms(const std::function<void()>& work) {
  Steady::time_point t0 = Steady::now();
  work();
  return std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
}

struct Household {
  std::string id, name, password;
};

std::vector<Household> make_households(int count) {
  std::vector<Household> list;
  for (int i = 0; i < count; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "%04d%04d", 1 + i / 1000, i % 1000 + 101);
    list.push_back({id, "Resident " + std::to_string(i), std::to_string(100000 + (i * 7919) % 900000)});
  }
  return list;
}

std::string call_list_text(const std::vector<Household>& list) {
  std::string text = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    text += (i ? ",\"" : "\"") + list[i].id + ";1;;;" + list[i].name + ";;;" + list[i].password + "\"";
  }
  return text + "]";
}

// The same rows as SQL for the shell: one transaction, one INSERT per household.
std::string shell_script(const std::vector<Household>& list, const std::string& cid, const std::string& ts) {
  std::string sql = "BEGIN;\n";
  for (const Household& h : list) {
    sql +=
        "INSERT INTO system_user (Password, SerialNo, Email, TEL, TimeStamp, DisplayName, CID, ID, SubID) "
        "VALUES ('" +
        h.password + "', '', '', '', '" + ts + "', '" + h.name + "', '" + cid + "', '" + h.id + "', 1);\n";
  }
  return sql + "COMMIT;\n";
}

// Runs "sqlite3 <db>" with the script on its standard input (no shell in between); its exit status.
int run_sqlite3(const std::string& db, const std::string& script) {
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(script.c_str(), O_RDONLY);
    int null = open("/dev/null", O_WRONLY);
    if (in < 0 || null < 0) _exit(126);
    dup2(in, 0);
    dup2(null, 1);
    execlp("sqlite3", "sqlite3", "-batch", db.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void fresh_file(const std::string& path) {
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-journal");
  data::community_db_open(path);  // the table, empty
}

}  // namespace

int main(int argc, char** argv) {
  const int households = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
  std::string tmpl = (std::filesystem::temp_directory_path() / "mirevale-bench-db-XXXXXX").string();
  const std::string dir = mkdtemp(tmpl.data());
  base::set_log_sink([](base::LogStream, std::string_view) {});  // the operations' log lines are not measured

  core::Settings settings;
  settings.set_ini_path(dir + "/Mirevale.ini");
  data::CommunityDb db(dir + "/localcms.db", settings, base::system_clock());
  const std::string cid = "C0001";
  std::vector<Household> list = make_households(households);
  const std::string text = call_list_text(list);
  const std::string script = dir + "/import.sql";
  std::ofstream(script) << shell_script(list, cid, db.timestamp_text());

  // sqlite3's shell: a fresh file each run, and the cost of starting it on an empty script.
  std::vector<double> shell, shell_start;
  std::ofstream(dir + "/empty.sql") << "";
  for (int i = 0; i < runs; ++i) {
    fresh_file(dir + "/shell.db");
    shell.push_back(time_ms([&] {
      if (run_sqlite3(dir + "/shell.db", script) != 0) std::fprintf(stderr, "sqlite3 failed\n");
    }));
    shell_start.push_back(time_ms([&] { run_sqlite3(dir + "/shell.db", dir + "/empty.sql"); }));
  }

  // Batch insert into a fresh file, and over a full one (its rows are replaced).
  std::vector<double> insert_fresh, insert_replace;
  std::string reply;
  for (int i = 0; i < runs; ++i) {
    db.close();
    fresh_file(db.path());
    db.open();
    insert_fresh.push_back(time_ms([&] { data::commnity_op_batch_insert(reply, db, cid, text); }));
    insert_replace.push_back(time_ms([&] { data::commnity_op_batch_insert(reply, db, cid, text); }));
  }

  // Batch update of the unchanged list, and of one where 1% of the names changed.
  std::vector<double> update_same, update_some;
  for (int i = 0; i < runs; ++i) {
    db.lumoraxdb_change = 0;
    update_same.push_back(time_ms([&] { data::commnity_op_batch_update(reply, db, cid, text); }));
    if (db.lumoraxdb_change != 0) std::fprintf(stderr, "unchanged list changed the database!\n");
  }
  for (int i = 0; i < runs; ++i) {
    std::vector<Household> changed = list;
    for (size_t k = 0; k < changed.size(); k += 100) changed[k].name += " v" + std::to_string(i + 1);
    std::string changed_text = call_list_text(changed);
    update_some.push_back(time_ms([&] { data::commnity_op_batch_update(reply, db, cid, changed_text); }));
  }
  int rows = 0;
  db.with_connection(-1, [&](SQLite::Database* conn) {
    rows = conn->execAndGet("SELECT COUNT(*) FROM system_user;").getInt();
    return 0;
  });

  const double shell_ms = median(shell);
  const double insert_ms = median(insert_fresh);
  const double update_ms = median(update_same);
  std::printf("community database, %d households, median of %d runs (rows after: %d)\n", households, runs, rows);
  std::printf("  sqlite3 shell import, one transaction     %8.1f ms   (of which starting the shell %.1f ms)\n",
              shell_ms, median(shell_start));
  std::printf("  batch insert into an empty file           %8.1f ms   %.2fx the shell   goal <= 2x and < 150 ms: %s\n",
              insert_ms, insert_ms / shell_ms, insert_ms <= 2 * shell_ms && insert_ms < 150 ? "met" : "MISSED");
  std::printf("  batch insert replacing the same rows      %8.1f ms   %.2fx the shell\n", median(insert_replace),
              median(insert_replace) / shell_ms);
  std::printf("  batch update, unchanged list              %8.1f ms   goal < 100 ms: %s\n", update_ms,
              update_ms < 100 ? "met" : "MISSED");
  std::printf("  batch update, 1%% of the names changed     %8.1f ms\n", median(update_some));
  base::set_log_sink(nullptr);
  std::filesystem::remove_all(dir);
  return 0;
}
