/*
 * Serves a string held in memory as a GInputStream that gives out a bounded piece per read.
 * piece_stream_new creates the object and hands it the body; blocking and asynchronous reads both
 * end in read_piece, which moves one offset forward until the body is used up. Finalizing the
 * stream frees the body.
 */
#include "shell/piece_stream.h"

#include <algorithm>
#include <cstring>

namespace {

// The parent must stay the first member, because GObject and the casts below use one pointer for
// both. GObject runs no C++ constructor here, so the body is an owned raw pointer.
struct VirPieceStream {
  GInputStream parent;
  std::string* body;
  std::size_t offset;
  std::size_t piece_bytes;
};

struct VirPieceStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(VirPieceStream, vir_piece_stream, G_TYPE_INPUT_STREAM)

gssize read_piece(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError**) {
  auto* self = reinterpret_cast<VirPieceStream*>(stream);
  // The offset never passes the body's size, so the subtraction cannot wrap. Reads of 8192 from
  // 8000 bytes in pieces of 3584 return 3584, 3584, 832 and then 0, the end of the stream.
  const std::size_t n = std::min({count, self->body->size() - self->offset, self->piece_bytes});
  std::memcpy(buffer, self->body->data() + self->offset, n);
  self->offset += n;
  return static_cast<gssize>(n);
}

// The copy is done at once; only its answer waits for the main loop, with no thread of its own (the
// stream's default would run every read on a worker).
void read_piece_async(GInputStream* stream, void* buffer, gsize count, int, GCancellable* cancellable,
                      GAsyncReadyCallback callback, gpointer data) {
  GTask* task = g_task_new(stream, cancellable, callback, data);
  g_task_return_int(task, read_piece(stream, buffer, count, nullptr, nullptr));
  g_object_unref(task);
}

gssize read_piece_finish(GInputStream*, GAsyncResult* result, GError** error) {
  return g_task_propagate_int(G_TASK(result), error);
}

void vir_piece_stream_finalize(GObject* object) {
  delete reinterpret_cast<VirPieceStream*>(object)->body;
  G_OBJECT_CLASS(vir_piece_stream_parent_class)->finalize(object);
}

void vir_piece_stream_class_init(VirPieceStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = vir_piece_stream_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = read_piece;
  G_INPUT_STREAM_CLASS(klass)->read_async = read_piece_async;
  G_INPUT_STREAM_CLASS(klass)->read_finish = read_piece_finish;
}

void vir_piece_stream_init(VirPieceStream* self) {
  self->body = nullptr;
  self->offset = 0;
  self->piece_bytes = 1;
}

}  // namespace

namespace vir::shell {

GInputStream* piece_stream_new(std::string body, std::size_t piece_bytes) {
  auto* stream = static_cast<VirPieceStream*>(g_object_new(vir_piece_stream_get_type(), nullptr));
  stream->body = new std::string(std::move(body));
  // A piece size of 0 would make the first read look like the end of the body.
  stream->piece_bytes = std::max<std::size_t>(piece_bytes, 1);
  return G_INPUT_STREAM(stream);
}

}  // namespace vir::shell
