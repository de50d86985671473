module certupload.local/bench/gopeer

go 1.19
