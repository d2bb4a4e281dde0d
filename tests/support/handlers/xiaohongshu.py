"""A stand-in for a Xiaohongshu note page: /explore/<id> answers a page whose script assigns
the page state with bare `undefined` values, as the site's pages do."""
import json

NOTE_ID = "64b7c0a1000000001203d2ff"

STATE = """{"global":{"flag":undefined},"note":{"noteDetailMap":{"other-key":{"note":{
"noteId":"%s","type":"normal","title":"","desc":"First line of the note\\nsecond",
"user":{"nickName":"Alice","avatar":undefined},
"imageList":[
 {"urlDefault":"https://sns-webpic-qc.xhscdn.com/202405061234/0123abcd/spectrum/1040g0k0key1!nd_dft_wlteh_webp_3",
  "livePhoto":false},
 {"urlDefault":"","infoList":[{"imageScene":"WB_PRV","url":"https://x/prv"},
   {"imageScene":"WB_DFT","url":"https://sns-webpic-qc.xhscdn.com/202405061234/0123abcd/key2!nd_dft"}],
  "livePhoto":true,"stream":{"h264":[{"masterUrl":"","backupUrls":["https://sns-video-bd.xhscdn.com/live2.mp4"]}],
  "h265":[{"masterUrl":"https://sns-video-bd.xhscdn.com/live2-h265.mp4"}]}},
 {"url":"no-scheme/picture.jpg"}
],"note_text":"undefined stays in strings"}}}}}"""


def note_page(req, rest):
    body = ("<html><head><script>if (window.__INITIAL_STATE__ == null) {}</script></head><body>"
            "<script>window.__INITIAL_STATE__ = " + (STATE % NOTE_ID) + ";</script></body></html>").encode()
    req.send_response(200)
    req.send_header("Content-Type", "text/html; charset=utf-8")
    req.send_header("Content-Length", str(len(body)))
    req.end_headers()
    req.wfile.write(body)


ROUTES = {"/explore/": note_page}
