#pragma once
// The request's client has gone: whatever still works for it (an upstream exchange, an
// image fetch) stops. Used on one worker's thread only.
#include <cstdint>
#include <functional>
#include <map>

namespace tavro::http {

class Cancellation {
  public:
    // Keeps a callback registered while it lives.
    class Registration {
      public:
        Registration() = default;
        Registration(Cancellation* owner, uint64_t id) : owner_(owner), id_(id) {}
        Registration(Registration&& other) noexcept { *this = std::move(other); }
        Registration& operator=(Registration&& other) noexcept {
            if (this != &other) {
                Reset();
                owner_ = other.owner_;
                id_ = other.id_;
                other.owner_ = nullptr;
            }
            return *this;
        }
        ~Registration() { Reset(); }
        void Reset() {
            if (owner_ != nullptr) owner_->callbacks_.erase(id_);
            owner_ = nullptr;
        }

      private:
        Cancellation* owner_ = nullptr;
        uint64_t id_ = 0;
    };

    Cancellation() = default;
    Cancellation(const Cancellation&) = delete;
    Cancellation& operator=(const Cancellation&) = delete;

    bool requested() const { return requested_; }

    // Runs every registered callback, once.
    void Request() {
        if (requested_) return;
        requested_ = true;
        auto callbacks = std::move(callbacks_);
        callbacks_.clear();
        for (auto& [id, callback] : callbacks) callback();
    }

    // `callback` runs when cancellation is requested while the registration lives; at
    // once when it was requested already.
    [[nodiscard]] Registration OnCancel(std::function<void()> callback) {
        if (requested_) {
            callback();
            return {};
        }
        const uint64_t id = next_id_++;
        callbacks_.emplace(id, std::move(callback));
        return Registration(this, id);
    }

  private:
    bool requested_ = false;
    uint64_t next_id_ = 1;
    std::map<uint64_t, std::function<void()>> callbacks_;
};

}  // namespace tavro::http
