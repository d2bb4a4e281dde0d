// Streams the asset protocol's answers: a stream over the answered bytes of the open file, read
// as WebKit asks for them, so a large file is never read whole.
#include "desktop/shell/asset_serve.hpp"

#include <algorithm>
#include <filesystem>
#include <string>

#include <spdlog/spdlog.h>

#include "core/platform/io.hpp"
#include "core/platform/process.hpp"
#include "desktop/shell/asset_protocol.hpp"
#include "desktop/shell/shell.hpp"

namespace klipso_desktop::shell::asset_protocol {

namespace {

// A GInputStream over bytes [offset, offset + left) of a file.
struct SliceStream {
    // Must stay the first member: GObject casts the same pointer between this struct and its
    // parent.
    GInputStream parent;
    // Owned by the stream, and a plain pointer because GObject allocates the struct without
    // running C++ constructors or destructors. Null until slice_new fills it and again after
    // close.
    platform::Fd* fd;
    guint64 offset;
    guint64 left;
};
struct SliceStreamClass {
    GInputStreamClass parent_class;
};

GType slice_stream_get_type();
// Generates slice_stream_get_type and slice_stream_parent_class, and ties the type to
// slice_stream_init and slice_stream_class_init by their names.
G_DEFINE_TYPE(SliceStream, slice_stream, G_TYPE_INPUT_STREAM)

#define SLICE_STREAM(o) (G_TYPE_CHECK_INSTANCE_CAST((o), slice_stream_get_type(), SliceStream))

gssize slice_read(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
    auto* self = SLICE_STREAM(stream);
    // Zero tells GIO the stream has ended; a stream with no file ends the same way.
    if (!self->fd || self->left == 0) return 0;
    // Never reads past the answered range: asked for 4096 bytes with 1000 left, it reads 1000.
    const auto want = static_cast<std::size_t>(std::min<guint64>(count, self->left));
    try {
        auto got = platform::read_at(*self->fd, self->offset, static_cast<char*>(buffer), want);
        self->offset += got;
        // A short read just moves on: 600 of 1000 bytes leave 400. A read of nothing means the
        // file ended early, so the rest is dropped and later reads end at once.
        self->left = got == 0 ? 0 : self->left - got;
        return static_cast<gssize>(got);
    } catch (const std::exception& failure) {
        // The caller is C code, which no exception may pass through; the failure goes out as a
        // GError and -1.
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, failure.what());
        return -1;
    }
}

gboolean slice_close(GInputStream* stream, GCancellable*, GError**) {
    auto* self = SLICE_STREAM(stream);
    // Leaves null behind, so the delete in slice_finalize does nothing after a close.
    delete std::exchange(self->fd, nullptr);
    return TRUE;
}

void slice_finalize(GObject* object) {
    auto* self = SLICE_STREAM(object);
    delete std::exchange(self->fd, nullptr);
    // Last, because the parent's finalize leads to the instance being freed.
    G_OBJECT_CLASS(slice_stream_parent_class)->finalize(object);
}

void slice_stream_class_init(SliceStreamClass* klass) {
    // GIO's default asynchronous read calls read_fn on a worker thread, so slice_read keeps to the
    // stream's own fields.
    G_INPUT_STREAM_CLASS(klass)->read_fn = slice_read;
    G_INPUT_STREAM_CLASS(klass)->close_fn = slice_close;
    G_OBJECT_CLASS(klass)->finalize = slice_finalize;
}

void slice_stream_init(SliceStream* self) {
    self->fd = nullptr;
    self->offset = 0;
    self->left = 0;
}

// Takes over `fd` and returns a reference the caller must drop.
GInputStream* slice_new(platform::Fd fd, guint64 offset, guint64 length) {
    auto* self = SLICE_STREAM(g_object_new(slice_stream_get_type(), nullptr));
    self->fd = new platform::Fd(std::move(fd));
    self->offset = offset;
    self->left = length;
    return G_INPUT_STREAM(self);
}

void serve(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    SoupMessageHeaders* asked = webkit_uri_scheme_request_get_http_headers(request);
    const char* range = asked ? soup_message_headers_get_one(asked, "Range") : nullptr;
    // A missing address becomes "", which lacks the prefix and is answered 403.
    Answer got = answer(scope(), uri ? uri : "", range ? std::optional<std::string_view>(range) : std::nullopt);
    SPDLOG_DEBUG("asset {} {} {}", uri ? uri : "", range ? range : "-", got.status);

    const auto sent = headers_of(got, ORIGIN);
    const bool body = got.file.has_value();
    // A 403 or 416 holds no file and goes out with an empty body. For "bytes=100-199" of a longer
    // file the stream starts at 100 and holds 100 bytes.
    GInputStream* stream = body ? slice_new(std::move(*got.file), got.offset, got.length)
                                : g_memory_input_stream_new();
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, body ? static_cast<gint64>(got.length) : 0);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(got.status), nullptr);
    if (!got.type.empty()) webkit_uri_scheme_response_set_content_type(response, got.type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : sent)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    // The response takes over the headers, so they are not freed here.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    // Drops only our own references; WebKit keeps the response and its stream for as long as it is
    // still sending.
    g_object_unref(response);
    g_object_unref(stream);
}

// The folder of the web process's half (asset_media): beside the program, else where the build
// put it.
std::filesystem::path web_process_dir() {
    constexpr std::string_view MODULE = "klipso_asset_media.so";
    if (auto self = platform::exe_path(platform::self())) {
        auto beside = std::filesystem::path(*self).parent_path() / "web-process";
        std::error_code error;
        // Looks for the module itself, not just its folder. With the error code passed, a missing
        // folder reads as false instead of throwing.
        if (std::filesystem::is_regular_file(beside / MODULE, error)) return beside;
    }
    return KLIPSO_WEB_PROCESS_DIR;
}

}  // namespace

void install(WebKitWebContext* web) {
    // Has to be set before the context loads anything, or the web process starts without the
    // module.
    webkit_web_context_set_web_extensions_directory(web, web_process_dir().c_str());
    const std::string scheme(SCHEME);
    webkit_web_context_register_uri_scheme(web, scheme.c_str(), serve, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    // Lets our pages, which have another origin, make CORS requests to this scheme; the allowed
    // origin in headers_of then admits the answer.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace klipso_desktop::shell::asset_protocol
