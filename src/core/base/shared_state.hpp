#pragma once
// Shared state registered by type: each object is created once, never replaced, and lives until
// the process ends. Any thread may look an object up; the objects guard their own fields.
//
//   app.state().manage(std::make_shared<Site>(...));
//   const Site& site = app.state().get<Site>();

#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "base/fatal.hpp"

namespace korrin_desktop::platform {

class SharedState {
 public:
  // Registers `object` for its type. A second registration of one type is a program fault.
  template <class T>
  void manage(std::shared_ptr<T> object) {
    std::scoped_lock lock(mutex_);
    auto [it, inserted] = objects_.emplace(std::type_index(typeid(T)), std::move(object));
    if (!inserted) fatal(std::string("shared state registered twice: ") + typeid(T).name());
  }

  // The object of type T, or nullptr when none has been registered.
  template <class T>
  [[nodiscard]] std::shared_ptr<T> try_get() const {
    std::scoped_lock lock(mutex_);
    auto it = objects_.find(std::type_index(typeid(T)));
    if (it == objects_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // The object of type T; its absence is a program fault.
  template <class T>
  [[nodiscard]] T& get() const {
    auto object = try_get<T>();
    if (!object) fatal(std::string("shared state missing: ") + typeid(T).name());
    return *object;  // registered objects are never dropped, so the reference stays valid
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
};

}  // namespace korrin_desktop::platform
