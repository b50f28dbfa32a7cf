// The pool of idle connections: one list over all origins, oldest first, looked at again
// without waiting before a connection is reused.
#include "http/client_core.hpp"

namespace tavro::http::detail {

void ClientCore::Shutdown() {
    if (shut_down_) return;
    shut_down_ = true;
    // Transfers still running end with an error; their readers may outlive us.
    std::vector<Transfer*> active(active_.begin(), active_.end());
    for (Transfer* t : active) t->Fail(ShutDownError());
    for (auto& conn : idle_) conn->Close();
    idle_.clear();
    timer_.cancel();
}

std::shared_ptr<Connection> ClientCore::TakeIdle(const std::string& origin) {
    const Clock::time_point now = Clock::now();
    // The oldest ones may have outlived their welcome.
    auto expired = std::find_if(idle_.begin(), idle_.end(), [&](const auto& conn) {
        return now - conn->idle_since < settings.idle_lifetime;
    });
    for (auto it = idle_.begin(); it != expired; ++it) {
        (*it)->idle = false;
        (*it)->Close();
    }
    idle_.erase(idle_.begin(), expired);
    for (size_t i = idle_.size(); i-- > 0;) {
        if (idle_[i]->origin != origin) continue;
        std::shared_ptr<Connection> conn = std::move(idle_[i]);
        idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
        conn->idle = false;
        // Closed by the upstream, or carrying bytes nobody asked for (a late answer, an
        // idle 408 before a close): not ours to send on.
        if (HasStrayInput(*conn)) {
            conn->Close();
            continue;
        }
        return conn;
    }
    return nullptr;
}

void ClientCore::PutIdle(std::shared_ptr<Connection> conn) {
    if (shut_down_ || settings.max_idle_connections <= 0) {
        conn->Close();
        return;
    }
    if (idle_.size() >= static_cast<size_t>(settings.max_idle_connections)) {
        idle_.front()->idle = false;
        idle_.front()->Close();
        idle_.erase(idle_.begin());
    }
    conn->idle = true;
    conn->idle_since = Clock::now();
    // Not watched while idle: a pending read would keep the io_context from ever running
    // out of work. TakeIdle looks at it before it is used again; a connection the upstream
    // closes just then is found out by the request, which goes again on a new one (see Run).
    idle_.push_back(conn);
}

}  // namespace tavro::http::detail
