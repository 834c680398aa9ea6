/*
 * Checks AIndexListPro, which keeps values sorted by key, using only its public calls: Add, Find,
 * GetAt, GetCount, Clear, and the constructor flag that says whether the list destroys its values.
 * Most tests store tagTracked values. Each one writes its name into a vector the test owns when it
 * is destroyed, so the order and count of those entries show when the list deletes a value and
 * when it leaves it alone. KeysInPositionOrder reads the list back by index, and that is how the
 * tests see the order the list keeps. The last test loads two thousand keys with plain ints as
 * values.
 */
#include "flows/IndexListPro.h"

#include <algorithm>
#include <climits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{
// A value that reports its own destruction, so ownership can be watched.
struct tagTracked
{
    tagTracked(std::string strName, std::vector<std::string>* pDestroyed)
        : m_strName(std::move(strName)), m_pDestroyed(pDestroyed)
    {
    }
    // Appends the name to the shared vector. That vector must still exist when the value dies,
    // which is why each test declares it before the list or the values that point to it.
    ~tagTracked() { m_pDestroyed->push_back(m_strName); }
    std::string m_strName;
    // Not owned by the value; the value only appends to it.
    std::vector<std::string>* m_pDestroyed;
};

using CTrackedList = AIndexListPro<std::string, tagTracked>;

// Walks positions 0 to GetCount() - 1 and collects each value's name. Every test here names a
// value after its key, so the result is the key order the list keeps.
std::vector<std::string> KeysInPositionOrder(const CTrackedList& list)
{
    std::vector<std::string> keys;
    for (int32_t i = 0; i < list.GetCount(); ++i)
        keys.push_back(list.GetAt(i)->m_strName);
    return keys;
}
} // namespace

TEST(AIndexListProTest, KeepsKeysInAscendingOrderWhateverTheInsertionOrder)
{
    std::vector<std::string> destroyed;
    CTrackedList list(true);
    for (const char* szKey : {"m", "c", "x", "a", "n"})
        EXPECT_TRUE(list.Add(szKey, new tagTracked(szKey, &destroyed)));
    EXPECT_EQ(KeysInPositionOrder(list), (std::vector<std::string>{"a", "c", "m", "n", "x"}));
    EXPECT_TRUE(destroyed.empty());
}

TEST(AIndexListProTest, TextKeysCompareAsUnsignedBytes)
{
    std::vector<std::string> destroyed;
    CTrackedList list(true);
    // The expected order compares bytes as unsigned. The empty key comes first, and "Node1@G"
    // precedes "Node@G" because '1' is 0x31 and '@' is 0x40. Upper case precedes lower case, and
    // "\x80" follows "\x7f", where a signed comparison would put it first.
    const std::vector<std::string> sorted = {std::string(), "@",        "A",   "Node1@G",
                                             "Node@G",      "a",        "ab",  "\x7f",
                                             "\x80",        "\x80\x01", "\xff"};
    std::vector<std::string> shuffled = sorted;
    std::reverse(shuffled.begin(), shuffled.end());
    // Reversing alone would insert keys in strictly descending order. The swap moves "Node1@G" to
    // the second insert and "\x80\x01" to the eighth, so some inserts also land in the middle of
    // the list.
    std::swap(shuffled[1], shuffled[7]);
    for (const auto& strKey : shuffled)
        ASSERT_TRUE(list.Add(strKey, new tagTracked(strKey, &destroyed))) << strKey;
    EXPECT_EQ(KeysInPositionOrder(list), sorted);
    // Upper and lower case are different keys.
    EXPECT_EQ(list.Find("A")->m_strName, "A");
    EXPECT_EQ(list.Find("a")->m_strName, "a");
    // A key whose byte lies above 0x7f is found as well.
    EXPECT_EQ(list.Find("\x80")->m_strName, "\x80");
}

TEST(AIndexListProTest, RefusedDuplicateIsDestroyedWhenTheListOwnsValues)
{
    std::vector<std::string> destroyed;
    CTrackedList list(true);
    auto* pFirst = new tagTracked("first", &destroyed);
    ASSERT_TRUE(list.Add("k", pFirst));
    ASSERT_TRUE(list.Add("z", new tagTracked("other", &destroyed)));
    // The refused value is deleted at once: the destroyed log holds only "second", and the stored
    // "first" stays in place.
    EXPECT_FALSE(list.Add("k", new tagTracked("second", &destroyed)));
    EXPECT_EQ(destroyed, std::vector<std::string>{"second"});
    EXPECT_EQ(list.GetCount(), 2);
    EXPECT_EQ(list.Find("k"), pFirst);
    EXPECT_FALSE(list.Add("k", nullptr)) << "a null value is refused without harm";
    EXPECT_EQ(list.GetCount(), 2);
}

TEST(AIndexListProTest, ListThatDoesNotOwnValuesNeverDestroysThem)
{
    std::vector<std::string> destroyed;
    // These are locals, so a list built with false must never delete them, or they would be
    // destroyed twice.
    tagTracked first("first", &destroyed);
    tagTracked second("second", &destroyed);
    {
        CTrackedList list(false);
        ASSERT_TRUE(list.Add("k", &first));
        EXPECT_FALSE(list.Add("k", &second));
        EXPECT_EQ(list.Find("k"), &first);
        // On a non-owning list, Clear only forgets the entries, so "k" can be added again below
        // with another value.
        list.Clear();
        EXPECT_EQ(list.GetCount(), 0);
        ASSERT_TRUE(list.Add("k", &second));
    }
    EXPECT_TRUE(destroyed.empty());
}

TEST(AIndexListProTest, ClearAndDestructorDestroyOwnedValuesInPositionOrder)
{
    std::vector<std::string> destroyed;
    {
        CTrackedList list(true);
        // Inserted as b, c, a, yet Clear must destroy them as a, b, c, which is position order and
        // not insertion order.
        for (const char* szKey : {"b", "c", "a"})
            list.Add(szKey, new tagTracked(szKey, &destroyed));
        // A null value under a new key is accepted; Clear removes it and leaves nothing in the
        // log.
        ASSERT_TRUE(list.Add("n", nullptr));
        list.Clear();
        EXPECT_EQ(list.GetCount(), 0);
        EXPECT_EQ(list.Find("a"), nullptr);
        EXPECT_EQ(destroyed, (std::vector<std::string>{"a", "b", "c"}));

        destroyed.clear();
        // Added as y, then x; the list's destructor deletes x first, again by position.
        list.Add("y", new tagTracked("y", &destroyed));
        list.Add("x", new tagTracked("x", &destroyed));
    }
    EXPECT_EQ(destroyed, (std::vector<std::string>{"x", "y"}));
}

TEST(AIndexListProTest, LookupsOutsideTheListGiveNull)
{
    std::vector<std::string> destroyed;
    CTrackedList list(true);
    EXPECT_EQ(list.Find("a"), nullptr);
    EXPECT_EQ(list.GetAt(0), nullptr);
    list.Add("b", new tagTracked("b", &destroyed));
    list.Add("d", new tagTracked("d", &destroyed));
    // The missing keys cover each gap: before the first key, between "b" and "d", after the last
    // key, the empty key, a key differing only in case, and a longer key with the same first byte.
    for (const char* szMissing : {"a", "c", "e", "", "B", "bb"})
        EXPECT_EQ(list.Find(szMissing), nullptr) << szMissing;
    // Negative indexes and any index from GetCount() upward give null, including both int32_t
    // limits.
    for (int32_t nIndex : {-1, 2, 3, INT32_MIN, INT32_MAX})
        EXPECT_EQ(list.GetAt(nIndex), nullptr) << nIndex;
    EXPECT_EQ(list.GetAt(1)->m_strName, "d");
}

TEST(AIndexListProTest, ManyKeysStaySortedAndAreAllFound)
{
    AIndexListPro<std::string, int> list(true);
    std::vector<std::string> keys;
    // For i = 0 and 1 this gives 0 and 1910, so "Server0@Zone" and "Server1910@Zone". Every Add
    // below must succeed, so all 2000 keys must differ.
    for (int i = 0; i < 2000; ++i)
        keys.push_back("Server" + std::to_string(i * 7919 % 2003) + "@Zone");
    // A fixed seed keeps the shuffled insertion order the same on every run.
    std::mt19937 random(12345);
    std::shuffle(keys.begin(), keys.end(), random);
    for (std::size_t i = 0; i < keys.size(); ++i)
        ASSERT_TRUE(list.Add(keys[i], new int(static_cast<int>(i))));
    ASSERT_EQ(list.GetCount(), static_cast<int32_t>(keys.size()));
    for (std::size_t i = 0; i < keys.size(); ++i)
    {
        const int* pValue = list.Find(keys[i]);
        ASSERT_NE(pValue, nullptr) << keys[i];
        EXPECT_EQ(*pValue, static_cast<int>(i));
    }
    std::vector<std::string> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    for (int32_t i = 0; i < list.GetCount(); ++i)
        EXPECT_EQ(*list.GetAt(i), *list.Find(sorted[static_cast<std::size_t>(i)]));
}
