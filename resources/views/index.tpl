<!DOCTYPE html>
<html>
<head>
  <meta charset="utf-8">
  <title>Corvane</title>
  <meta name="crv-web-app/config/environment" content="{{.EmberConf}}">
  <meta name="crv-version" content="{{.version}}">
  <link rel="icon" href="{{.Website}}/static/assets/favicon.png">
</head>
<body data-email="{{.Email}}">
  <p id="status">Corvane is starting.</p>
  <script src="{{.Website}}/static/assets/crv-web-app.js"></script>
</body>
</html>
