// Site sign-in for the subtitle downloads.
#include <memory>

#include "core/ai/subtitle_job.hpp"
#include "core/sites/login.hpp"

namespace subtitle {

LoginFn login_for(const login::Auth& auth) {
    if (auth.cookies.empty() && !auth.browser) return {};
    return [auth] {
        auto prepared = std::make_shared<login::ToolArgs>(auth.ytdlp());
        return LoginArgs{prepared->args, prepared};
    };
}

}  // namespace subtitle
