#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/.

The seeds are the shapes the tests use (tests/market, tests/maker,
tests/desk, tests/backend): valid replies, near misses and a few hostile
edges. Inputs that found a fault are added by hand next to them and are not
touched here (their names begin "crash-" or "fault-")."""
import base64, json, os, sys

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
def J(v): return json.dumps(v, ensure_ascii=False, separators=(",", ":"))
def b64(v): return base64.b64encode(J(v).encode()).decode()
seeds = {}
def add(target, name, text):
    seeds.setdefault(target, {})[name] = text if isinstance(text, bytes) else text.encode()

# request_json: the page's request envelopes, escapes, surrogates, depth.
add("request_json", "request", J({"id": 7, "action": "shop_list", "payload": {"shopId": "live-1"}}))
add("request_json", "escapes", r'{"a":"\"\\\/\b\f\n\r\t\u00e9\u4f60","n":-1.5e3,"t":true,"z":null}')
add("request_json", "pair", r'{"text":"\ud83d\ude00"}')
add("request_json", "lone-high", r'{"text":"cut \ud83d"}')
add("request_json", "lone-low-then-escape", r'["\ude00\\ud800","\ud800\u0041"]')
add("request_json", "deep-64", "[" * 64 + "]" * 64)
add("request_json", "deep-65", "[" * 65 + "]" * 65)
add("request_json", "deep-in-string", '"' + "[" * 200 + '"')
add("request_json", "big-int", '{"i":18446744073709551616,"j":9223372036854775807,"k":-9223372036854775808}')

# cookies: pasted headers and lists, then Set-Cookie lines.
add("cookies", "header", "unb=2200001; cookie2=c2abc; _m_h5_tk=tk_123; t=x")
add("cookies", "list", J([{"name": "unb", "value": "2200", "domain": ".pellow.example"},
                          {"name": "cookie2", "value": "c2", "domain": "www.pellow.example"},
                          {"name": "_m_h5_tk", "value": "abc_1", "domain": "..pellow.example"},
                          {"name": "x", "value": "y", "domain": "other.example"}]))
add("cookies", "bad-list", J([{"name": 5, "value": "v"}, {"name": "unb"}]))
add("cookies", "set-cookie", "_m_h5_tk=new_2; Path=/; Domain=.pellow.example; HttpOnly\n"
    "cookie2=; Max-Age=0\nunb=3300; Expires=Thu, 01 Jan 1970 00:00:00 GMT\nbad\x01=1")

# navigation: addresses for every filter.
for i, u in enumerate(["https://login.pellow.example/member/login.htm?redirect=%2F",
                       "https://www.pellow.example/im", "http://pellow.example/",
                       "https://evil.example/pellow.example", "https://user:pw@login.pellow.example:443/a/../b",
                       "https://LOGIN.PELLOW.EXAMPLE.:8443/./x", "https://0x7f.1/", "https://[::1]/",
                       "https://xn--fiq228c.example/", "https://open.weixin.example/connect/qrconnect?appid=1",
                       "http://127.0.0.1:47800/v1/auth/callback?state=s&code=c", "https://a.example:99999/",
                       "https://%65vil.example/", "javascript:alert(1)", "https://例子.example/路径?q=值#frag"]):
    add("navigation", f"url-{i:02d}", u)

# gateway_normalize: list replies of each kind and order details.
add("gateway_normalize", "items", J({"itemCards": [
    {"itemId": 123, "title": "T", "priceFen": 990, "mainPic": "//img.pellowcdn.example/a.jpg", "exposureNum": "5",
     "browseCount": 6, "wantNum": 7}, {"item": {"itemId": "x2", "title": "U", "price": "¥1.5"}}]}))
add("gateway_normalize", "items-nested", J({"itemCards": None, "data": {"itemCards": [{"itemId": "1", "price": "￥1,299.50"}]}}))
add("gateway_normalize", "messages", J({"messages": [
    {"messageId": "m1", "content": {"text": {"text": ""}}, "senderInfo": {"userId": "123", "nick": "n"}},
    {"msgId": "m2", "text": "hi", "senderId": "456"}, {"uuid": "m3", "content": {"summary": "s"}, "senderUid": "12a"},
    {"id": "m4", "senderInfo": {"userId": 123, "fishNick": "f"}, "timeStamp": "99"}]}))
add("gateway_normalize", "sessions", J({"sessionList": [
    {"session": {"sessionId": "s1", "sessionType": 1, "ownerInfo": {"userId": "123", "nick": "me"},
                 "userInfo": {"userId": "777", "fishNick": "buyer"},
                 "itemInfo": {"itemId": "i1", "picUrl": "//pic.pellowcdn.example/p.jpg", "sellerInfo": {"userId": "123"}}},
     "message": {"summary": {"summary": "last", "unread": 2, "ts": 55}}},
    {"sessionId": "s2", "unreadCount": "3"}, {"cid": "s3", "buyerNick": "fallback"}]}))
add("gateway_normalize", "order", J({"trade": {"auctionTitle": "T", "orderStatusMsg": "等待买家收货", "buyerNick": "b",
                                               "buyerId": "77", "auctionPictUrl": "//img.pellowcdn.example/o.jpg"},
                                     "tid": "order-1", "price": "1e2"}))
add("gateway_normalize", "price-text", "12.5e-3")

# chat_frame: frames met while waiting for mid "7001700000000000 0".
mid = "7001700000000000 0"
inner = b64({"contentType": 1, "text": {"text": " 你好\n"}})
add("chat_frame", "reply-history", J({"code": 200, "headers": {"mid": mid}, "body": {"userMessageModels": [
    {"message": {"messageId": "m1", "createAt": 1700000000000, "content": {"custom": {"data": inner}},
                 "sender": {"uid": "111@pellow"}}, "readStatus": 1},
    {"message": {"messageId": "m2", "searchableContent": {"summary": "s2"}}},
    {"message": {"messageId": "m3", "content": {"custom": {"data": "@@@@"}}}},
    {"message": {"content": {"custom": {"summary": "no id"}}}}]}}))
add("chat_frame", "reply-image", J({"code": 200, "headers": {"mid": mid}, "body": {"userMessageModels": [
    {"message": {"messageId": "m9", "content": {"custom": {"data": b64({"contentType": 2, "image": {"pics": [
        {"height": 1, "type": 0, "url": "https://img.pellowcdn.example/p.png", "width": 20000}]}})}}}}]}}))
add("chat_frame", "push", J({"lwp": "/s/para", "headers": {"a": "b"}, "body": [1]}))
add("chat_frame", "reply-401", J({"code": 401, "headers": {"mid": mid}}))
add("chat_frame", "other-mid", J({"code": 200, "headers": {"mid": "other", "x": 1}}))
add("chat_frame", "inner-base64", inner)
add("chat_frame", "not-json", "pong pp")

# conversations: conversation list replies.
def single(cid, ext):
    return {"type": 1, "singleChatUserConversation": {
        "visible": 1, "redPoint": 2, "modifyTime": 1000, "topRank": 3,
        "lastMessage": {"message": {"messageId": "lm", "createAt": 0, "content": {"custom": {"summary": "预览"}}}},
        "singleChatConversation": {"cid": cid, "pairFirst": "111@pellow", "pairSecond": "222@pellow", "extension": ext}}}
ext = {"ownerUserId": "111", "extUserId": "", "ownerUserType": 9, "extUserType": "3", "itemId": 42, "itemTitle": "相机",
       "itemSellerId": "111", "orderId": "o1", "title": "买家甲", "itemMainPic": "//img.pellowcdn.example/i.jpg"}
add("conversations", "single", J({"userConvs": [single("9001@pellow", ext)], "hasMore": 1, "nextCursor": 900}))
add("conversations", "group", J({"userConvs": [{"type": 2, "groupChatUserConversation": {
    "visible": "1", "redPoint": 5, "groupChatConversation": {"cid": "g1@pellow", "extension": {}},
    "lastMessage": {"message": {"messageId": "g", "content": {"custom": {"data": b64({"dxCard": {"item": {"main": {
        "exContent": {"title": "卡片标题"}}}}})}}}}}}], "hasMore": False, "nextCursor": "12"}))
add("conversations", "not-list", J({"userConvs": "x"}))
add("conversations", "stored-state", J({"newest": {"cursor": 5, "hasMore": True}, "userConvs": []}))

# send_ledger: first line the request payload, then the stored record.
payload = J({"sessionId": "s-1", "text": "你好", "requestId": "0f8fad5b-d9cb-469f-a165-70867728950e"})
add("send_ledger", "sent", payload + "\n" + J({"id": "r-1", "sessionId": "s-1", "text": "你好", "status": "sent",
                                                "result": {"messageId": "m-1"}}))
add("send_ledger", "unknown", payload + "\n" + J({"id": "r-1", "sessionId": "s-1", "text": "你好", "status": "unknown"}))
add("send_ledger", "image", J({"sessionId": "s-1", "text": "[图片]", "image": {"url": "//img.pellowcdn.example/p.png",
                                                                            "width": 5, "height": 5}}) + "\n" +
    J({"sessionId": "s-1", "text": "[图片]", "image": {"height": 5, "url": "//img.pellowcdn.example/p.png", "width": 5},
       "status": "submitted"}))
add("send_ledger", "not-json", payload + "\n{\"sessionId\":")

# cloud_pull: pull replies for the request sent with cursor 5.
def element(kind, version, data, deleted=False, acc="live-1", id_="r1"):
    e = {"kind": kind, "accountId": acc, "id": id_, "version": version, "deleted": deleted}
    if not deleted: e["data"] = data
    return e
add("cloud_pull", "page", J({"records": [element("rules", 3, {"id": "r1", "accountId": "live-1", "name": "规则"}),
                                          element("drafts", 4, {"id": "d1", "accountId": "live-1", "text": "草稿"}, id_="d1"),
                                          element("rules", 5, None, deleted=True, id_="r2"),
                                          element("unknown", 1, {})], "nextCursor": 9, "hasMore": False}))
add("cloud_pull", "more", J({"records": [], "nextCursor": 6, "hasMore": True}))
add("cloud_pull", "float-cursor", '{"records":[],"nextCursor":12.0,"hasMore":false}')
add("cloud_pull", "bad-element", J({"records": [{"kind": "rules", "accountId": 5, "id": "", "version": "x"}],
                                    "nextCursor": 7, "hasMore": False}))

# update_feed and banner.
add("update_feed", "newer", J({"version": "0.1.10", "notes": "修复", "platforms": {"linux-x64": {"url": "x"}}}))
add("update_feed", "older", J({"version": "0.0.9", "platforms": {"linux-x64": {}}}))
add("update_feed", "odd-version", J({"version": "+1.18446744073709551616.0", "notes": "字" * 50}))
add("update_feed", "version-text", "1.2.3")
add("banner", "first", "{}\n" + J({"banners": [{"id": "b-1", "href": "https://A.example:443/x/../y"},
                                             {"id": "b 2", "href": "https://b.example/"}]}))
add("banner", "by-id", J({"bannerId": "b 2"}) + "\n" + J({"banners": [{"id": "b-1", "href": "https://a.example/"},
                                                                      {"id": "b 2", "href": "http://b.example/"}]}))
add("banner", "one", "{}\n" + J({"banner": {"id": "x", "href": "https://u:p@c.example/"}}))

# backend_routes: first byte picks the route (see backend_routes.cpp), bit 7 the operator.
routes = ["auth/start", "auth/status", "auth/logout", "me-get", "me-put", "survey", "sync-get", "put-rule",
          "put-draft", "delete-rule", "events", "forum-list", "forum-post", "forum-put", "comment", "banner",
          "admin-get", "admin-put", "feed"]
bodies = {
    "auth/start": "{}", "auth/status": J({"id": "x" * 43, "proof": "y" * 43}),
    "me-put": J({"displayName": "店主", "phone": None, "completeOnboarding": True}),
    "survey": J({"merchantType": "个人", "discoverySource": "朋友"}),
    "put-rule": J({"version": 0, "data": {"id": "r-1", "accountId": "2200001", "name": "规则"}}),
    "put-draft": J({"version": 0, "data": {"id": "d-1", "accountId": "2200001", "text": "草稿"}}),
    "delete-rule": J({"version": 1}),
    "events": J({"events": [{"id": "e-1", "action": "rule_save", "outcome": "success", "durationMs": 12,
                             "accountId": None, "appVersion": "0.1.2", "occurredAt": 1700000000000, "targetId": None}]}),
    "forum-post": J({"id": "p-1", "title": "求助", "body": "正文", "category": "help", "authorName": "阿"}),
    "forum-put": J({"title": "改", "body": "正文", "category": "help", "version": 1}),
    "comment": J({"id": "c-1", "body": "回复"}),
    "admin-put": J({"version": 0, "banners": [{"id": "a", "title": "活动", "imageUrl": "https://img.example/a.png",
                                               "href": "https://a.example/", "enabled": True, "startsAt": 10, "endsAt": 20}]}),
}
for i, r in enumerate(routes):
    body = bodies.get(r, "")
    op = 0x80 if r.startswith("admin") else 0
    add("backend_routes", f"{i:02d}-{r.replace('/', '-')}", bytes([i | op]) + body.encode())
# A member nested deeper than any reader takes, where a handler would print it
# back (the profile) or store it (a synced record).
deep = "[" * 100000 + "]" * 100000
add("backend_routes", "deep-body", bytes([4]) + ('{"displayName":' + deep + "}").encode())
add("backend_routes", "deep-record", bytes([7]) + ('{"version":0,"data":{"id":"r-1","accountId":"2200001","name":' + deep + "}}").encode())
add("request_json", "deep-member", '{"action":"rule_save","payload":{"name":' + "[" * 100000 + "]" * 100000 + "}}")

# http_head: raw requests.
add("http_head", "get", "GET /v1/home/banner?x=%41+b&x=2 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer pl_x\r\n\r\n")
add("http_head", "post", "POST /v1/auth/start HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}")
add("http_head", "chunked", "PUT /v1/me HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n{\"a\"\r\n3\r\n:1}\r\n0\r\n\r\n")
add("http_head", "expect", "POST /v1/events HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 13\r\n\r\n{\"events\":[]}")
add("http_head", "http10", "GET /downloads/latest.json HTTP/1.0\r\n\r\n")
add("http_head", "bad", "GET /%zz HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n")

for target, files in seeds.items():
    folder = os.path.join(root, target)
    os.makedirs(folder, exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(folder, "seed-" + name), "wb") as f:
            f.write(data)
print(sum(len(f) for f in seeds.values()), "seeds written")
