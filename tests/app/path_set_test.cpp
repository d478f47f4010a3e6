// SPDX-License-Identifier: MIT
#include <cstdint>
#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "path_set.h"

using denlo::app::PathSet;

namespace {

constexpr std::int64_t kPop = -1;  // a step that ends the path one pid sooner

std::vector<std::int64_t> Chain(std::uint32_t count, std::uint32_t (*id)(std::uint32_t)) {
  std::vector<std::int64_t> steps;
  for (std::uint32_t i = 1; i <= count; ++i) steps.push_back(id(i));
  return steps;
}

std::vector<std::int64_t> Joined(std::vector<std::vector<std::int64_t>> parts) {
  std::vector<std::int64_t> steps;
  for (const auto& part : parts) steps.insert(steps.end(), part.begin(), part.end());
  return steps;
}

std::vector<std::int64_t> Pops(std::uint32_t count) {
  return std::vector<std::int64_t>(count, kPop);
}

// Pushes and pops at random over few ids, so that ids leave and come back
// at every depth; a pid is pushed only while it is not on the path.
std::vector<std::int64_t> Wander(std::uint32_t seed, std::uint32_t steps, std::uint32_t mask) {
  std::mt19937 random(seed);
  std::vector<std::int64_t> out;
  std::vector<std::uint32_t> path;
  for (std::uint32_t n = 0; n < steps; ++n) {
    const std::uint32_t pid = std::uint32_t(random()) & mask;
    bool on = false;
    for (std::uint32_t p : path) on = on || p == pid;
    if (!path.empty() && (on || random() % 3 == 0)) {
      path.pop_back();
      out.push_back(kPop);
    } else if (!on) {
      path.push_back(pid);
      out.push_back(pid);
    }
  }
  return out;
}

std::string Text(const std::vector<std::uint32_t>& path) {
  std::string s;
  for (std::uint32_t p : path) s += (s.empty() ? "" : " ") + std::to_string(p);
  return "[" + s + "]";
}

const struct {
  const char* name;
  std::vector<std::int64_t> steps;  // pids that join the path, or kPop
} kRows[] = {
    {"one pid joins and leaves", {7, kPop}},
    {"0 and all-ones", {0, 0xFFFFFFFF, kPop, 0xFFFFFFFF, kPop, kPop}},
    {"ids that differ in their lowest bit only", {2, 3, kPop, 3, kPop, kPop}},
    {"ids that differ in their highest bit only", {5, 0x80000005, 0x7FFFFFFF, kPop, kPop}},
    {"a pid whose highest differing bit lies above every node's", {8, 9, 10, 11, 0x40000000, kPop, 12, kPop}},
    {"a pid that splits between two levels of nodes", {0, 0xF0, 0xF000, 0x30, kPop, 0x3000, kPop}},
    {"rising ids, the path shrunk from its end to nothing",
     Joined({Chain(300, [](std::uint32_t i) { return i; }), Pops(300)})},
    {"multiples of a power of two",
     Joined({Chain(200, [](std::uint32_t i) { return i << 19; }), Pops(120)})},
    {"ids spread over the high bits",
     Joined({Chain(200, [](std::uint32_t i) { return i * 0x9E3779B1u; }), Pops(150)})},
    {"ids just below all-ones",
     Joined({Chain(100, [](std::uint32_t i) { return 0xFFFFFFFFu - i; }), Pops(60)})},
    {"ids that left the path come back further down, past its first levels",
     Joined({Chain(100, [](std::uint32_t i) { return i; }), Pops(60),
             Chain(50, [](std::uint32_t i) { return 1000 + i; }),
             Chain(50, [](std::uint32_t i) { return 40 + i; }), Pops(75),
             Chain(40, [](std::uint32_t i) { return 100 - i; })})},
    {"a wander over 16 ids", Wander(1, 2000, 0xF)},
    {"a wander over ids that share their low bits", Wander(2, 2000, 0x7 << 28)},
    {"a wander over 256 ids spread over every bit",
     [] {
       std::vector<std::int64_t> steps = Wander(3, 3000, 0xFF);
       for (auto& s : steps) {
         if (s != kPop) s = std::uint32_t(s) * 0x9E3779B1u;
       }
       return steps;
     }()},
};

// Every pid the row names, and the pids next to each in its lowest and
// highest bit, asked after every step against the plain path.
TEST(PathSet, HoldsExactlyThePidsOnThePathAfterEveryStep) {
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    std::vector<std::uint32_t> asked = {0, 0xFFFFFFFF, 0x80000000, 0x7FFFFFFF};
    for (std::int64_t s : row.steps) {
      if (s == kPop) continue;
      const std::uint32_t pid = std::uint32_t(s);
      asked.insert(asked.end(), {pid, pid ^ 1u, pid ^ 0x80000000u});
    }
    std::sort(asked.begin(), asked.end());
    asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
    PathSet set;
    ASSERT_TRUE(set.Open(row.steps.size()));
    std::vector<std::uint32_t> path;
    std::set<std::uint32_t> onPath;
    for (size_t n = 0; n < row.steps.size(); ++n) {
      const std::int64_t s = row.steps[n];
      if (s == kPop) {
        ASSERT_FALSE(path.empty()) << "the row pops an empty path at step " << n;
        set.Pop();
        onPath.erase(path.back());
        path.pop_back();
      } else {
        ASSERT_EQ(onPath.count(std::uint32_t(s)), 0u) << "the row pushes a pid on the path at step " << n;
        set.Push(std::uint32_t(s));
        path.push_back(std::uint32_t(s));
        onPath.insert(std::uint32_t(s));
      }
      for (std::uint32_t pid : asked) {
        ASSERT_EQ(set.Holds(pid), onPath.count(pid) != 0) << "after step " << n << " ("
                                      << (s == kPop ? "pop" : "push " + std::to_string(s))
                                      << "), pid " << pid << ", the path " << Text(path);
      }
    }
  }
}

TEST(PathSet, OpenGivesAnEmptySetOfTheRoomAskedForOrAnswersFalse) {
  PathSet set;
  EXPECT_FALSE(set.IsOpen());
  EXPECT_FALSE(set.Holds(0));
  EXPECT_FALSE(set.Open(0x80000000u)) << "more pids than a link can tell apart";
  EXPECT_FALSE(set.IsOpen());
  ASSERT_TRUE(set.Open(3));
  EXPECT_TRUE(set.IsOpen());
  set.Push(1);
  set.Push(2);
  set.Push(3);
  EXPECT_TRUE(set.Holds(3));
  ASSERT_TRUE(set.Open(2)) << "opened again";
  EXPECT_FALSE(set.Holds(1));
  EXPECT_FALSE(set.Holds(3));
  set.Push(3);
  EXPECT_TRUE(set.Holds(3));
  EXPECT_FALSE(set.Holds(1));
}

}  // namespace
