// Several threads register and look up overlapping names in one table at once.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "xml/xml.h"

namespace cardsrv::xml {
namespace {

TEST(XmlNameTableConcurrencyTest, ThreadsAgreeOnEveryId) {
  constexpr int kThreads = 4;
  constexpr int kNames = 2000;
  TXmlNameTable names;
  std::vector<std::vector<int>> ids(kThreads, std::vector<int>(kNames, -1));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&names, &ids, t] {
      // Each thread walks the same names from a different starting point and mixes the three
      // entry points, so registrations race with look-ups of the same name.
      for (int k = 0; k < kNames; ++k) {
        const int i = (k + t * kNames / kThreads) % kNames;
        const std::string name = "name" + std::to_string(i);
        switch ((i + t) % 3) {
          case 0:
            ids[t][i] = names.Add(name);
            break;
          case 1:
            ids[t][i] = names.LookUp(name);
            break;
          default:
            names.Find(name);
            ids[t][i] = names.Add(name);
            break;
        }
        EXPECT_EQ(names.Name(ids[t][i]), name);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(names.Count(), 5 + kNames);
  std::set<int> distinct;
  for (int i = 0; i < kNames; ++i) {
    for (int t = 1; t < kThreads; ++t) {
      EXPECT_EQ(ids[t][i], ids[0][i]) << "name" << i;
    }
    distinct.insert(ids[0][i]);
  }
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kNames));
}

}  // namespace
}  // namespace cardsrv::xml
