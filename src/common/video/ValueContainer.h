// A small ring buffer of the newest sampled values with averaging, used by
// the image comparison and the session statistics.
#pragma once

#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace zul {

class ValueContainerException : public std::exception {
public:
    explicit ValueContainerException(std::string message) : m_message(std::move(message)) {}
    const char* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};

// One thread uses an instance; there is no lock.
template <typename T> class ValueContainer {
public:
    // A capacity below 1 is taken as 1, so that add always has a slot.
    explicit ValueContainer(int capacity)
        : data(capacity < 1 ? 1 : capacity), capacity(capacity < 1 ? 1 : capacity), count(0),
          start(capacity < 1 ? 1 : capacity) {}

    // The newest value overwrites the oldest once the buffer is full.
    void add(T value) {
        start = start < 1 ? capacity - 1 : start - 1;
        count = count + 1 < capacity ? count + 1 : capacity;
        data[static_cast<size_t>(start)] = value;
    }

    // The i-th newest value (0 = newest); i wraps around the values held.
    T get(int i) const {
        if (count == 0) {
            throw ValueContainerException("Not enough entries present to retrieve value @ " +
                                          std::to_string(i));
        }
        const int index = i < 0 ? 0 : i;
        return data[static_cast<size_t>(((index % count) + start) % capacity)];
    }

    // The mean of the n newest values (all of them when n is negative or not
    // below the count), with positiveOnly the negative ones left out; and
    // the number of values used. The sum is kept in double: a sum in T would
    // overflow for int.
    std::pair<double, double> average(int n, bool positiveOnly) const {
        if (count == 0) {
            throw ValueContainerException("Not enough entries present");
        }
        const int take = (n < 0 || n >= count) ? count : n;
        double sum = 0;
        int used = 0;
        for (int i = 0; i < take; ++i) {
            const T value = get(i);
            if (positiveOnly && value < 0) {
                continue;
            }
            sum += static_cast<double>(value);
            ++used;
        }
        if (used == 0) {
            throw ValueContainerException("Not enough positive values in interval");
        }
        return {sum / used, static_cast<double>(used)};
    }

    std::vector<T> data;
    int capacity;
    int count; // values held, at most capacity
    int start; // slot of the newest value; capacity while empty
};

} // namespace zul
