// The request arena: blocks recycled by the thread, everything given back at once.
#include "common/arena.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavro {
namespace {

// The address of a small allocation from a fresh arena that then ends.
void* FirstAllocation() {
    Arena arena;
    return arena.resource()->allocate(64, alignof(std::max_align_t));
}

TEST(Arena, AnArenaThatAllocatesNothingTakesNoBlock) {
    FirstAllocation();  // leaves one block spare at least
    const size_t spare = SpareArenaBlocks();
    {
        Arena arena;
        EXPECT_EQ(SpareArenaBlocks(), spare);
    }
    EXPECT_EQ(SpareArenaBlocks(), spare);
}

TEST(Arena, TheNextArenaOfTheThreadGetsTheBlockBack) {
    void* first = FirstAllocation();
    const size_t spare = SpareArenaBlocks();
    ASSERT_GE(spare, 1u);
    Arena arena;
    void* again = arena.resource()->allocate(64, alignof(std::max_align_t));
    EXPECT_EQ(again, first);
    EXPECT_EQ(SpareArenaBlocks(), spare - 1);
}

// A reset arena holds no block (a long stream keeps its arena but not its memory); its
// next allocation starts over in the block it gave back.
TEST(Arena, ResetGivesTheBlockBackAndStartsOver) {
    Arena arena;
    std::pmr::memory_resource* memory = arena.resource();
    void* first = memory->allocate(100, 8);
    std::memset(memory->allocate(200, 8), 'x', 200);
    const size_t spare = SpareArenaBlocks();
    arena.Reset();
    EXPECT_EQ(SpareArenaBlocks(), spare + 1);
    EXPECT_EQ(memory->allocate(100, 8), first);
    EXPECT_EQ(SpareArenaBlocks(), spare);
}

// Far more than a block, in pieces and in one piece, all readable until the arena ends;
// only the recycled block goes back to the thread's spares.
TEST(Arena, MoreThanABlockComesFromTheHeapAndKeepsItsContents) {
    FirstAllocation();
    const size_t spare = SpareArenaBlocks();
    {
        Arena arena;
        std::pmr::vector<std::pmr::string> texts(arena.resource());
        for (int i = 0; i < 500; ++i) texts.emplace_back(std::string(40, 'a' + i % 26));
        std::pmr::string large(3 * Arena::kBlockSize, 'z', arena.resource());
        for (int i = 0; i < 500; ++i) {
            ASSERT_EQ(std::string_view(texts[i]), std::string(40, 'a' + i % 26)) << i;
        }
        EXPECT_EQ(large.size(), 3 * Arena::kBlockSize);
        EXPECT_EQ(large.find_first_not_of('z'), std::string::npos);
    }
    EXPECT_EQ(SpareArenaBlocks(), spare);
}

TEST(Arena, AThreadKeepsAFewBlocksOnly) {
    std::vector<std::unique_ptr<Arena>> arenas;
    for (int i = 0; i < 100; ++i) {
        arenas.push_back(std::make_unique<Arena>());
        EXPECT_NE(arenas.back()->resource()->allocate(16, 8), nullptr);
    }
    EXPECT_EQ(SpareArenaBlocks(), 0u);
    arenas.clear();
    EXPECT_EQ(SpareArenaBlocks(), 64u);
}

}  // namespace
}  // namespace tavro
