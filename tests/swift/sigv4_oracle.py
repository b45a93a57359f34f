#!/usr/bin/python3
"""Independent SigV4 oracle for tests: signs with botocore at a fixed time.

  sigv4_oracle.py presign ENDPOINT REGION ACCESS SECRET TOKEN EPOCH EXPIRES BUCKET KEY
      prints botocore's presigned PUT URL (ACL private, path-style)
  sigv4_oracle.py sign URL REGION ACCESS SECRET TOKEN EPOCH BODY [NAME VALUE]...
      prints the Authorization header botocore's S3 signer puts on a PUT of BODY
TOKEN "-" means no session token.
"""
import datetime
import sys
import types

import botocore.auth as A
import botocore.session
from botocore.awsrequest import AWSRequest
from botocore.config import Config
from botocore.credentials import Credentials


def freeze(epoch):
    fixed = datetime.datetime.utcfromtimestamp(epoch)

    class FixedDT(datetime.datetime):
        @classmethod
        def utcnow(cls):
            return fixed

        @classmethod
        def now(cls, tz=None):
            return fixed if tz is None else fixed.replace(tzinfo=tz)

    A.datetime = types.SimpleNamespace(datetime=FixedDT, timezone=datetime.timezone)
    if hasattr(A, "get_current_datetime"):
        A.get_current_datetime = lambda *a, **k: fixed


def main(argv):
    mode = argv[1]
    token = None if argv[6] == "-" else argv[6]
    freeze(int(argv[7]))
    if mode == "presign":
        endpoint, region, access, secret = argv[2:6]
        expires, bucket, key = int(argv[8]), argv[9], argv[10]
        client = botocore.session.get_session().create_client(
            "s3", region_name=region, aws_access_key_id=access,
            aws_secret_access_key=secret, aws_session_token=token, endpoint_url=endpoint,
            config=Config(signature_version="s3v4", s3={"addressing_style": "path"}))
        print(client.generate_presigned_url(
            "put_object", Params={"Bucket": bucket, "Key": key, "ACL": "private"},
            ExpiresIn=expires))
    elif mode == "sign":
        url, region, access, secret = argv[2:6]
        body = argv[8].encode()
        rest = argv[9:]
        headers = {rest[i]: rest[i + 1] for i in range(0, len(rest), 2)}
        req = AWSRequest(method="PUT", url=url, data=body, headers=headers)
        A.S3SigV4Auth(Credentials(access, secret, token), "s3", region).add_auth(req)
        print(req.headers["Authorization"])
    else:
        sys.exit("unknown mode")


if __name__ == "__main__":
    main(sys.argv)
