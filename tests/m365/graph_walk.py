#!/usr/bin/python3
"""A second Graph client: follows "@odata.nextLink" itself with urllib.

Usage: graph_walk.py BASE TOKEN URL, where BASE is the front door ("http://127.0.0.1:PORT/sim")
and URL a Graph address ("https://graph.microsoft.com/v1.0/users"). Prints {"pages": N,
"ids": [...]} as JSON.
"""
import json
import sys
import urllib.request


def main():
    base, token, url = sys.argv[1:4]
    pages, ids = 0, []
    while url:
        local = base + "/" + url[len("https://"):]
        req = urllib.request.Request(local, headers={"Authorization": "Bearer " + token})
        with urllib.request.urlopen(req, timeout=30) as r:
            page = json.loads(r.read())
        pages += 1
        ids += [item["id"] for item in page["value"]]
        url = page.get("@odata.nextLink")
    print(json.dumps({"pages": pages, "ids": ids}))


if __name__ == "__main__":
    main()
