// The next step a terminal user is told for each failure code. Apart from errors.cpp, so that
// programs built from that file alone (the remuxer's fuzz targets) need no message catalogue.
#include <array>

#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"

namespace errors {

std::string cli_hint(ErrorCode code) noexcept {
    static constexpr std::array<std::string_view, ERROR_CODE_COUNT> HINTS = {
        i18n::key("在 Klipso 里登录这个网站（或者在浏览器里登录后用插件下载），然后重试"),
        i18n::key("在 Klipso 打开的网页里完成验证（或者在浏览器里打开一次这个视频），然后重试"),
        i18n::key("这个内容受 DRM 保护，下载不了"),
        i18n::key("这个内容在你所在的地区看不了，换个网络或代理以后可以重试"),
        i18n::key("连接被你的网络拦截了，检查代理设置后重试"),
        i18n::key("视频已被删除或不存在"),
        i18n::key("下载引擎读不了这个网页（还不支持这种链接、网站改版了，或者是图片帖），可以在浏览器里打开页面，用 Klipso 插件在网页里下载"),
        i18n::key("这个网页里没有视频或音频，看看链接对不对"),
        i18n::key("直播还没开始，开始以后再下载"),
        i18n::key("这是正在进行的直播，要从现在开始录，下载时加上 --record-live"),
        i18n::key("网站要求放慢请求，等几分钟再试"),
        i18n::key("网络不稳定，稍后重试"),
        i18n::key("保存位置没有空间或者没有写入权限，换一个保存位置再试"),
        i18n::key("Klipso 的下载组件有问题，打开 Klipso 的设置看看，或者重新安装 Klipso"),
        i18n::key("没认出是什么问题，可以把报错原文发给我们"),
    };
    return i18n::dynamic(HINTS[static_cast<int>(code)]);
}

}  // namespace errors
