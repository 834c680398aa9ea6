// (key, value pointer) pairs kept in strictly ascending key order, found by
// binary search. Text keys compare byte-wise as unsigned bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

template <typename TKey, typename TValue> class AIndexListPro
{
public:
    explicit AIndexListPro(bool bOwnsValues) : m_bOwnsValues(bOwnsValues) {}
    ~AIndexListPro() { Clear(); }
    AIndexListPro(const AIndexListPro&) = delete;
    AIndexListPro& operator=(const AIndexListPro&) = delete;

    // False, and the value destroyed when the list owns values, for a key that is present.
    bool Add(const TKey& key, TValue* pValue)
    {
        auto it = LowerBound(key);
        if (it != m_Items.end() && !(key < it->first))
        {
            if (m_bOwnsValues && pValue != nullptr)
                delete pValue;
            return false;
        }
        m_Items.insert(it, std::make_pair(key, pValue));
        return true;
    }

    TValue* Find(const TKey& key) const
    {
        auto it = LowerBound(key);
        if (it != m_Items.end() && !(key < it->first))
            return it->second;
        return nullptr;
    }

    TValue* GetAt(int32_t nIndex) const
    {
        if (nIndex < 0 || nIndex >= GetCount())
            return nullptr;
        return m_Items[static_cast<std::size_t>(nIndex)].second;
    }

    int32_t GetCount() const { return static_cast<int32_t>(m_Items.size()); }

    void Clear()
    {
        if (m_bOwnsValues)
            for (auto& item : m_Items)
                delete item.second;
        m_Items.clear();
    }

private:
    using Item = std::pair<TKey, TValue*>;

    typename std::vector<Item>::const_iterator LowerBound(const TKey& key) const
    {
        return std::lower_bound(m_Items.begin(), m_Items.end(), key,
                                [](const Item& item, const TKey& k) { return item.first < k; });
    }
    typename std::vector<Item>::iterator LowerBound(const TKey& key)
    {
        return std::lower_bound(m_Items.begin(), m_Items.end(), key,
                                [](const Item& item, const TKey& k) { return item.first < k; });
    }

    std::vector<Item> m_Items;
    const bool m_bOwnsValues;
};
