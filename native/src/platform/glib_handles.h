#pragma once

// Owners of the GLib handles the keychain and the shell hold, one per kind, so that each kind is
// released the one way GLib wants it. Only platform/ and shell/ (and their tests) include this.

#include <glib-object.h>

#include <memory>

namespace vir::platform::glib {

struct Free {
  void operator()(gpointer memory) const { g_free(memory); }
};
struct StrvFree {
  void operator()(gchar** strv) const { g_strfreev(strv); }
};
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct VariantUnref {
  void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

// A string GLib allocated.
using Text = std::unique_ptr<gchar, Free>;
// A NULL-terminated array of strings GLib allocated.
using Strv = std::unique_ptr<gchar*, StrvFree>;
using Error = std::unique_ptr<GError, ErrorFree>;
using HashTable = std::unique_ptr<GHashTable, HashTableUnref>;
using Variant = std::unique_ptr<GVariant, VariantUnref>;
// One reference to a GObject (adopted: the pointer's reference becomes this owner's).
template <typename T>
using Object = std::unique_ptr<T, ObjectUnref>;

// A further reference to a GObject, for holders that are copied (a callback kept in a std::function).
template <typename T>
std::shared_ptr<T> shared_reference(T* object) {
  return std::shared_ptr<T>(static_cast<T*>(g_object_ref(object)), ObjectUnref{});
}

}  // namespace vir::platform::glib
