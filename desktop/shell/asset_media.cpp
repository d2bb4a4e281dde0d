// The asset protocol for media elements, loaded into WebKit's web process. WebKit hands a media
// address to GStreamer, which has no source for asset: (and WebKit refuses to play a scheme of
// its own accord unless told); the page's videos and sounds then failed at once, with the media
// error "not supported". Here WebKit's own web source, which loads through the page's loader, is
// registered a second time under a type that claims asset: addresses. That source takes only
// http, so it is handed the address's http form (the one the page policy's media-src already
// names), and the loader's request is turned back into the asset: address before it leaves the
// page: the shell's handler then answers it, with its scope, its ranges and its refusals. Nothing
// is read here; the web process never opens a file.
#include <gst/gst.h>
#include <webkit2/webkit-web-extension.h>

#include <string>
#include <string_view>

namespace {

constexpr const char* SCHEME = "asset";
const gchar* const PROTOCOLS[] = {SCHEME, nullptr};
constexpr std::string_view ASSET_PREFIX = "asset://localhost/";
constexpr std::string_view LOAD_PREFIX = "http://asset.localhost/";
// Only our own pages have their requests turned into asset: addresses.
constexpr std::string_view OUR_PAGES = "klipso-app://localhost/";
// WebKit's own source for http and blob addresses, registered when it first plays something.
constexpr const char* WEB_SOURCE = "webkitwebsrc";
constexpr const char* WEB_SOURCE_TYPE = "WebKitWebSrc";
constexpr const char* ASSET_SOURCE = "klipsoassetsrc";

std::string swap_prefix(std::string_view uri, std::string_view from, std::string_view to) {
    return std::string(to) + std::string(uri.substr(from.size()));
}

// ---- the source ----

GstURIHandlerInterface* web_source_uri = nullptr;

GstURIType uri_type(GType) { return GST_URI_SRC; }
const gchar* const* uri_protocols(GType) { return PROTOCOLS; }
gchar* get_uri(GstURIHandler* handler) { return web_source_uri->get_uri(handler); }

gboolean set_uri(GstURIHandler* handler, const gchar* uri, GError** error) {
    std::string_view asked = uri ? uri : "";
    if (!asked.starts_with(ASSET_PREFIX)) return web_source_uri->set_uri(handler, uri, error);
    return web_source_uri->set_uri(handler, swap_prefix(asked, ASSET_PREFIX, LOAD_PREFIX).c_str(), error);
}

void uri_handler_init(gpointer g_iface, gpointer) {
    auto* iface = static_cast<GstURIHandlerInterface*>(g_iface);
    web_source_uri = static_cast<GstURIHandlerInterface*>(g_type_interface_peek_parent(iface));
    iface->get_type = uri_type;
    iface->get_protocols = uri_protocols;
    iface->get_uri = get_uri;
    iface->set_uri = set_uri;
}

// An asset is a file on this machine, read as fast as the pipeline asks. Two things the player
// does for a network stream are kept off on the decoder that reads one. Its download buffering
// copies the whole file into a temporary file. And its queue's buffering reports pause playback
// whenever the queue runs low, as it does at each start, while the source's loader, stopped
// while the queue was full, asks again: a queue full again before that pause had taken effect
// was never answered, and the element stayed "playing" with its clock at 0.
constexpr const char* DOWNLOAD = "download";
constexpr const char* USE_BUFFERING = "use-buffering";
constexpr const char* WATCHED = "klipso-asset-watch";
GstElementClass* web_source_class = nullptr;

bool reads_asset(GstElement* decoder) {
    if (!g_object_class_find_property(G_OBJECT_GET_CLASS(decoder), "uri")) return false;
    gchar* uri = nullptr;
    g_object_get(decoder, "uri", &uri, nullptr);
    // The same decoder may be handed another address later; only an asset's is kept local.
    const bool asset = uri && std::string_view(uri).starts_with(ASSET_PREFIX);
    g_free(uri);
    return asset;
}

// Sets `name` back to false on `object` whenever it turns true while `decoder` reads an asset.
void keep_off(GObject* object, GParamSpec* spec, gpointer decoder) {
    gboolean on = FALSE;
    g_object_get(object, spec->name, &on, nullptr);
    if (on && reads_asset(GST_ELEMENT(decoder))) g_object_set(object, spec->name, FALSE, nullptr);
}

void watch(GstElement* object, const char* name, GstElement* decoder) {
    GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(object), name);
    if (!spec) return;
    const std::string signal = std::string("notify::") + name;
    g_signal_connect(object, signal.c_str(), G_CALLBACK(keep_off), decoder);
    keep_off(G_OBJECT(object), spec, decoder);
}

// The decoder's queue, made once the stream's type is known.
void on_element(GstBin* decoder, GstElement* element, gpointer) {
    watch(element, USE_BUFFERING, GST_ELEMENT(decoder));
}

GstStateChangeReturn change_state(GstElement* element, GstStateChange transition) {
    if (transition == GST_STATE_CHANGE_NULL_TO_READY) {
        // The decoder outlives the sources it is given: one watch for its life, which its
        // elements share (they go before it).
        GstObject* parent = gst_object_get_parent(GST_OBJECT(element));
        if (parent && GST_IS_BIN(parent) && !g_object_get_data(G_OBJECT(parent), WATCHED)) {
            g_object_set_data(G_OBJECT(parent), WATCHED, GINT_TO_POINTER(1));
            watch(GST_ELEMENT(parent), DOWNLOAD, GST_ELEMENT(parent));
            g_signal_connect(parent, "element-added", G_CALLBACK(on_element), nullptr);
        }
        if (parent) gst_object_unref(parent);
    }
    return web_source_class->change_state(element, transition);
}

void class_init(gpointer klass, gpointer) {
    web_source_class = static_cast<GstElementClass*>(g_type_class_peek_parent(klass));
    GST_ELEMENT_CLASS(klass)->change_state = change_state;
}

// WebKit recognises the subtype as its own source and hands it the player, whose loader
// fetches what it asks for.
void register_asset_source() {
    static bool done = false;
    const GType parent = g_type_from_name(WEB_SOURCE_TYPE);
    if (done || parent == 0) return;
    done = true;
    GTypeQuery query;
    g_type_query(parent, &query);
    GTypeInfo info{};
    info.class_size = static_cast<guint16>(query.class_size);
    info.instance_size = static_cast<guint16>(query.instance_size);
    info.class_init = class_init;
    const GType type = g_type_register_static(parent, "KlipsoAssetSrc", &info, GTypeFlags(0));
    const GInterfaceInfo uri_info{uri_handler_init, nullptr, nullptr};
    g_type_add_interface_static(type, GST_TYPE_URI_HANDLER, &uri_info);
    if (!gst_element_register(nullptr, ASSET_SOURCE, GST_RANK_PRIMARY, type))
        g_warning("the asset source could not be registered");
}

void on_feature(GstRegistry*, GstPluginFeature* feature, gpointer) {
    if (g_strcmp0(gst_plugin_feature_get_name(feature), WEB_SOURCE) == 0) register_asset_source();
}

// ---- the page's requests ----

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse*, gpointer) {
    const char* page_uri = webkit_web_page_get_uri(page);
    std::string_view wanted = webkit_uri_request_get_uri(request);
    if (wanted.starts_with(LOAD_PREFIX) && page_uri && std::string_view(page_uri).starts_with(OUR_PAGES))
        webkit_uri_request_set_uri(request, swap_prefix(wanted, LOAD_PREFIX, ASSET_PREFIX).c_str());
    return FALSE;
}

void on_page(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page), nullptr);
    // WebKit plays addresses of schemes outside its own only when this list names them.
    std::string allowed = SCHEME;
    if (const char* before = g_getenv("WEBKIT_GST_ALLOWED_URI_PROTOCOLS"); before && *before)
        allowed = std::string(before) + "," + SCHEME;
    g_setenv("WEBKIT_GST_ALLOWED_URI_PROTOCOLS", allowed.c_str(), TRUE);
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
        g_warning("GStreamer did not start: %s", error ? error->message : "");
        if (error) g_error_free(error);
        return;
    }
    // WebKit registers its source when it first plays; the asset source follows it at once.
    g_signal_connect(gst_registry_get(), "feature-added", G_CALLBACK(on_feature), nullptr);
    register_asset_source();
}
