#!/usr/bin/python3
"""Reads objects back from an S3 store with botocore, for tests.

  s3_read.py ENDPOINT BUCKET list [PREFIX]     prints one key per line
  s3_read.py ENDPOINT BUCKET head KEY          prints a JSON object: ContentType,
                                               ContentEncoding, ContentDisposition,
                                               ContentLength, Metadata
  s3_read.py ENDPOINT BUCKET get KEY           writes the body to stdout
  s3_read.py ENDPOINT BUCKET acl KEY           prints the grants as JSON
  s3_read.py ENDPOINT BUCKET mkbucket          creates the bucket
Credentials: test:tester / testing, region us-east-1, path-style.
"""
import json
import sys

import botocore.session
from botocore.config import Config


def client(endpoint):
    return botocore.session.get_session().create_client(
        "s3", region_name="us-east-1", aws_access_key_id="test:tester",
        aws_secret_access_key="testing", endpoint_url=endpoint,
        config=Config(signature_version="s3v4", s3={"addressing_style": "path"}))


def main(argv):
    endpoint, bucket, op = argv[1], argv[2], argv[3]
    c = client(endpoint)
    if op == "mkbucket":
        c.create_bucket(Bucket=bucket)
    elif op == "list":
        prefix = argv[4] if len(argv) > 4 else ""
        for page in c.get_paginator("list_objects_v2").paginate(Bucket=bucket, Prefix=prefix):
            for o in page.get("Contents", []):
                print(o["Key"])
    elif op == "head":
        h = c.head_object(Bucket=bucket, Key=argv[4])
        print(json.dumps({k: h.get(k) for k in (
            "ContentType", "ContentEncoding", "ContentDisposition", "ContentLength",
            "Metadata")}, sort_keys=True))
    elif op == "get":
        sys.stdout.buffer.write(c.get_object(Bucket=bucket, Key=argv[4])["Body"].read())
    elif op == "acl":
        print(json.dumps(c.get_object_acl(Bucket=bucket, Key=argv[4])["Grants"], sort_keys=True))
    else:
        sys.exit("unknown op " + op)


if __name__ == "__main__":
    main(sys.argv)
