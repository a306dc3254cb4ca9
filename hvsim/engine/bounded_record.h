// A record that a guest can fill: entries are kept up to a number of entries and a number
// of bytes (texts included), later ones are only counted. Once one entry has been refused
// every later one is too, so that what is kept is always a prefix in program order (the
// trace places events by how many entries came before them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace hvsim {

// What an entry costs in host memory, roughly: its own size and the texts it owns. Each
// record type with texts adds an overload found by argument-dependent lookup.
inline size_t held_bytes(const std::string &s) {
    return sizeof s + s.size();
}
template <typename T> size_t held_bytes(const T &item) {
    return sizeof item;
}

template <typename T> class BoundedRecord {
  public:
    BoundedRecord(size_t entry_limit, size_t byte_limit)
        : entry_limit_(entry_limit), byte_limit_(byte_limit) {}

    // The refusal that started the counting: the entry limit or the byte limit.
    enum class Full { no, entries, bytes };

    // Keeps `item` when it fits; otherwise counts it. The kept entry, or nullptr. `full`,
    // when given, is set to the limit that refused this entry if it is the first refused
    // (the moment for the record's one diagnostic), and to Full::no otherwise.
    T *add(T item, Full *full = nullptr) {
        if (full)
            *full = Full::no;
        const size_t cost = held_bytes(item);
        if (dropped_ == 0 && items_.size() < entry_limit_ && cost <= byte_limit_ - bytes_) {
            bytes_ += cost;
            items_.push_back(std::move(item));
            return &items_.back();
        }
        if (dropped_++ == 0 && full)
            *full = items_.size() >= entry_limit_ ? Full::entries : Full::bytes;
        return nullptr;
    }

    // The record's one diagnostic, for the entry `add` reported as the first refused
    // (`full` not Full::no); `what` names the entries ("log lines").
    std::string refusal_note(Full full, std::string_view what) const {
        if (full == Full::entries)
            return fmt::format("more than {} {}: the later ones are counted, not kept",
                               entry_limit_, what);
        return fmt::format("more than {} bytes of {}: the later ones are counted, not kept",
                           byte_limit_, what);
    }

    const std::vector<T> &items() const { return items_; }
    size_t size() const { return items_.size(); }
    uint64_t dropped() const { return dropped_; }
    size_t bytes() const { return bytes_; }
    size_t entry_limit() const { return entry_limit_; }
    size_t byte_limit() const { return byte_limit_; }

  private:
    size_t entry_limit_, byte_limit_;
    size_t bytes_ = 0;
    uint64_t dropped_ = 0;
    std::vector<T> items_;
};

} // namespace hvsim
