/*
 * What the web-process extensions of the two extension floors (invoke_message_ext/,
 * invoke_socket_ext/) share: a promise made with the page's Promise constructor, whose settle
 * functions wait in a FloorPending until the answer comes.
 */

#ifndef INVOKE_FLOOR_EXT_H
#define INVOKE_FLOOR_EXT_H

#include <webkit2/webkit-web-extension.h>

typedef struct {
  JSCValue *resolve;
  JSCValue *reject;
} FloorPending;

static inline void floor_free_pending(gpointer data) {
  FloorPending *p = data;
  g_clear_object(&p->resolve);
  g_clear_object(&p->reject);
  g_free(p);
}

static inline void floor_executor(JSCValue *resolve, JSCValue *reject, gpointer data) {
  FloorPending *p = data;
  p->resolve = g_object_ref(resolve);
  p->reject = g_object_ref(reject);
}

static inline void floor_settle(JSCValue *fn, JSCValue *value) {
  JSCValue *result = jsc_value_function_call(fn, JSC_TYPE_VALUE, value, G_TYPE_NONE);
  g_clear_object(&result);
}

/* A new promise for the page, and in *pending its settle functions; *pending is NULL when the
 * constructor threw (the page then sees its exception). */
static inline JSCValue *floor_new_promise(JSCContext *ctx, FloorPending **pending) {
  FloorPending *p = g_new0(FloorPending, 1);
  JSCValue *promise_class = jsc_context_get_value(ctx, "Promise");
  JSCValue *exec = jsc_value_new_function(ctx, NULL, G_CALLBACK(floor_executor), p, NULL, G_TYPE_NONE, 2,
                                          JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  JSCValue *promise = jsc_value_constructor_call(promise_class, JSC_TYPE_VALUE, exec, G_TYPE_NONE);
  g_object_unref(exec);
  g_object_unref(promise_class);
  if (p->resolve == NULL) {
    floor_free_pending(p);
    p = NULL;
  }
  *pending = p;
  return promise ? promise : jsc_value_new_undefined(ctx);
}

#endif
