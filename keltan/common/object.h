#pragma once
// The root class of the runtime's interfaces and the two-word callback type.

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

// Deleting through an Object pointer destroys the whole object, so interfaces
// derive from it and owners may hold them as Object*.
class Object {
public:
    virtual ~Object() = default;
};

// A callback of exactly two words: an untyped object pointer and a function
// that receives it first. It owns nothing and is copied by value. A delegate
// with a null function is empty; test it before calling.
template <typename R, typename... Args>
class Delegate {
public:
    using Func = R (*)(void*, Args...);

    Delegate() = default;
    Delegate(void* obj, Func func) : _obj(obj), _func(func) {}

    // Binds `obj` to a member function (or to a free function whose first
    // parameter is T*), chosen at compile time so that no member-function
    // pointer has to be squeezed into one word:
    //   auto d = Delegate<int, int>::make<&Foo::bar>(&foo);
    template <auto Method, typename T>
    static Delegate make(T* obj) {
        return Delegate(const_cast<std::remove_const_t<T>*>(obj), &trampoline<Method, T>);
    }

    R operator()(Args... args) const { return _func(_obj, std::forward<Args>(args)...); }

    explicit operator bool() const { return _func != nullptr; }
    bool empty() const { return _func == nullptr; }
    void clear() { _obj = nullptr, _func = nullptr; }

    void* obj() const { return _obj; }
    Func func() const { return _func; }

    friend bool operator==(const Delegate&, const Delegate&) = default;

private:
    template <auto Method, typename T>
    static R trampoline(void* obj, Args... args) {
        return std::invoke(Method, static_cast<T*>(obj), std::forward<Args>(args)...);
    }

    void* _obj = nullptr;
    Func _func = nullptr;
};

// A delegate for a callback that lives only for the duration of one call; it
// may therefore also point at a stack-held callable such as a capturing lambda.
template <typename R, typename... Args>
class TempDelegate : public Delegate<R, Args...> {
public:
    using Delegate<R, Args...>::Delegate;
    TempDelegate() = default;
    TempDelegate(const Delegate<R, Args...>& d) : Delegate<R, Args...>(d) {}

    template <typename F>
    requires(std::is_invocable_r_v<R, F&, Args...> && !std::is_base_of_v<Delegate<R, Args...>, F>)
        TempDelegate(F& callable)
        : Delegate<R, Args...>(const_cast<void*>(static_cast<const void*>(std::addressof(callable))),
                               &call<F>) {}

private:
    template <typename F>
    static R call(void* f, Args... args) {
        return std::invoke(*static_cast<F*>(f), std::forward<Args>(args)...);
    }
};
