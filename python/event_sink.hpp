// The event sink of a kavo call: each library event becomes a fresh dict that is
// passed to the caller's on_event object.
#pragma once

#include "events.hpp"
#include "interruption.hpp"
#include "py_ref.hpp"

namespace kavo::py {

// Delivers one event to `callable` (borrowed; the kavo call owns it for the whole run)
// as callable(event_dict). Must be called on the thread of the kavo call. An exception
// raised by the callable is printed and cleared and the run goes on, except: the
// module's internal-error exception, which stays pending and is thrown on as
// kavo::InternalError to end the call; and every other exception that ends Python code
// (ends_python_code: KeyboardInterrupt, SystemExit, GeneratorExit, ...), which
// interruption keeps while it stops the run. Throws InterpreterOutOfMemory when the interpreter
// cannot create the dict or one of its values. When the interpreter tears the thread
// down inside the callable, the run is stopped and the unwind goes on.
void forward_event(PyObject* callable, Interruption& interruption, KavoEvent event);

// The EventCallback that forwards every event to callable, which must stay alive
// until the callback is released, as must interruption. The callback holds no
// reference of its own, so copies of it may be made and dropped on any thread; it may
// only be called on the thread that made it, and throws kavo::InternalError elsewhere.
EventCallback forwarding_callback(PyObject* callable, Interruption& interruption);

}  // namespace kavo::py
