<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <title>Corvane</title>
  <meta name="crv-web-app/config/environment" content="{{.EmberConf}}">
  <meta name="crv-version" content="{{.version}}">
  <link rel="icon" href="data:,">
</head>
<body data-email="{{.Email}}">
  <h1>Corvane is running</h1>
  <p>Version {{.version}}. This local server answers its REST API under /api and its push events at /websocket.</p>
  <p id="status">The server answers at {{.Website}}.</p>
  <p>The browser application that shows mail, keys and contacts is not part of this program: this page only shows that the program runs.</p>
  <script src="{{.Website}}/static/assets/crv-web-app.js"></script>
</body>
</html>
